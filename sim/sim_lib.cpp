// keeps the simulator library non-empty
