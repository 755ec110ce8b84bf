// Replays inputs through a fuzz target without a fuzzing engine: every file of the
// target's seed folder, then every file or folder named on the command line. Each
// input runs once; a crash or a sanitizer report fails the program. It also fails
// when the seed folder is missing or empty, so a corpus cannot vanish unnoticed.
//   fuzz-replay-<name> [FILE|FOLDER]...
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> files_in(const fs::path& path) {
  std::vector<fs::path> out;
  if (fs::is_directory(path)) {
    for (const auto& entry : fs::recursive_directory_iterator(path)) {
      if (entry.is_regular_file()) out.push_back(entry.path());
    }
    std::sort(out.begin(), out.end());
  } else {
    out.push_back(path);
  }
  return out;
}

bool replay(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::cerr << "cannot read " << file << "\n";
    return false;
  }
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A copy of exactly the input's size, so reads past the end are caught.
  std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
  LLVMFuzzerTestOneInput(data.data(), data.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path seeds = ORVO_FUZZ_SEEDS;
  std::vector<fs::path> inputs;
  if (!fs::is_directory(seeds)) {
    std::cerr << "the seed folder " << seeds << " is missing\n";
    return 1;
  }
  inputs = files_in(seeds);
  if (inputs.empty()) {
    std::cerr << "the seed folder " << seeds << " holds no seed\n";
    return 1;
  }
  for (int i = 1; i < argc; ++i) {
    if (!fs::exists(argv[i])) {
      std::cerr << "no such file or folder: " << argv[i] << "\n";
      return 1;
    }
    auto more = files_in(argv[i]);
    inputs.insert(inputs.end(), more.begin(), more.end());
  }
  for (const fs::path& file : inputs) {
    if (!replay(file)) return 1;
  }
  std::cout << "replayed " << inputs.size() << " inputs\n";
  return 0;
}
