// render-commands: draws display command payloads into a PNG picture of the screen.
//
//   render-commands <payloads.txt> <picture.png>
//
// The input holds one payload per line as hexadecimal byte pairs (spaces optional); text after
// '#' is a comment and empty lines are skipped. Prints the counts of carried-out, unknown and
// malformed commands.
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "sim/display_module/display_renderer.h"
#include "sim/display_module/png_writer.h"

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: render-commands <payloads.txt> <picture.png>\n";
    return 2;
  }
  std::ifstream input(argv[1]);
  if (!input) {
    std::cerr << "render-commands: cannot read " << argv[1] << "\n";
    return 1;
  }
  sim::DisplayRenderer renderer;
  std::string line;
  int line_number = 0;
  while (std::getline(input, line)) {
    ++line_number;
    const std::size_t comment = line.find('#');
    if (comment != std::string::npos) {
      line.erase(comment);
    }
    std::vector<std::uint8_t> payload;
    int high = -1;
    for (char c : line) {
      if (std::isspace(static_cast<unsigned char>(c)) != 0) {
        continue;
      }
      const int digit = hex_digit(c);
      if (digit < 0) {
        std::cerr << "render-commands: line " << line_number << ": not a hexadecimal digit\n";
        return 1;
      }
      if (high < 0) {
        high = digit;
      } else {
        payload.push_back(static_cast<std::uint8_t>(high * 16 + digit));
        high = -1;
      }
    }
    if (high >= 0) {
      std::cerr << "render-commands: line " << line_number << ": odd number of digits\n";
      return 1;
    }
    if (!payload.empty()) {
      renderer.execute(payload);
    }
  }
  if (!sim::write_png(renderer.picture(), argv[2])) {
    std::cerr << "render-commands: cannot write " << argv[2] << "\n";
    return 1;
  }
  std::printf("executed %llu unknown %llu malformed %llu\n",
              static_cast<unsigned long long>(renderer.executed_commands()),
              static_cast<unsigned long long>(renderer.unknown_commands()),
              static_cast<unsigned long long>(renderer.malformed_commands()));
  return 0;
}
