// The engine's entry point. Command-line arguments are ignored.
#include "serve/entry.hpp"

int main() { return kelvo::serve::run(); }
