#include <iostream>

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::cerr << "tarnix-apiserver: the server is not built yet\n";
  return 0;
}
