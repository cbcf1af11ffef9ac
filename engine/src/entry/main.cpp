// The engine's entry point. Command-line arguments are ignored.
#include "entry/entry.hpp"

int main() { return kelvo::entry::run(); }
