/*
 * Starts the program by calling Run(), exiting with status 0 if that returns.
 */
#include "cmd/relay/run.hpp"

int main() {
  vedur::relay::Run();
}
