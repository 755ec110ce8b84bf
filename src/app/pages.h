#pragma once
// The widgets of the five tab pages (Tk path names), and the PTP interval maps.
#include <map>
#include <string>

struct PageWidgets {};
