// render-commands: draws display command payloads into a PNG picture of the screen.
//
//   render-commands PAYLOADS PICTURE
//
// The input holds one payload per line as hexadecimal byte pairs (spaces optional); text after
// '#' is a comment and empty lines are skipped. Prints the counts of carried-out, unknown and
// malformed commands on standard error.
#include <cinttypes>
#include <cctype>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sim/display_module/display_renderer.h"
#include "sim/display_module/png_writer.h"
#include "tools/cli.h"

namespace {

const char* const kUsage =
    "usage: render-commands [-q] PAYLOADS PICTURE\n"
    "\n"
    "Draws display command payloads into a 480 x 272 RGB PNG picture of the screen, as the\n"
    "display module would show them. PAYLOADS holds one payload per line as hexadecimal byte\n"
    "pairs (spaces optional), e.g. \"1b 52 4c 00 00 00 00 df 01 0f 01\"; text after '#' is a\n"
    "comment and empty lines are skipped. PAYLOADS may be \"-\" for standard input, PICTURE \"-\"\n"
    "for standard output.\n"
    "\n"
    "Options:\n"
    "  -q, --quiet   no counts on standard error\n"
    "  -h, --help    show this text\n"
    "      --version show the program's version\n"
    "\n"
    "At the end the counts of commands carried out, unknown and malformed go to standard error.\n"
    "Exit status: 0 success; 1 an unreadable or malformed input or an unwritable picture;\n"
    "2 a wrong command line.\n";

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Draws every payload of `text`; on a malformed line returns "LINE:COLUMN: what".
std::optional<std::string> draw(const std::string& text, sim::DisplayRenderer& renderer) {
  std::istringstream input(text);
  std::string line;
  int line_number = 0;
  while (std::getline(input, line)) {
    ++line_number;
    const std::size_t comment = line.find('#');
    if (comment != std::string::npos) line.erase(comment);
    std::vector<std::uint8_t> payload;
    int high = -1;
    for (std::size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      if (std::isspace(static_cast<unsigned char>(c)) != 0) continue;
      const int digit = hex_digit(c);
      if (digit < 0) return std::to_string(line_number) + ":" + std::to_string(i + 1) + ": not a hexadecimal digit";
      if (high < 0) {
        high = digit;
      } else {
        payload.push_back(static_cast<std::uint8_t>(high * 16 + digit));
        high = -1;
      }
    }
    if (high >= 0) return std::to_string(line_number) + ": odd number of digits";
    if (!payload.empty()) renderer.execute(payload);
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  const cli::Program program("render-commands", kUsage);
  bool quiet = false;
  std::vector<std::string> files;
  if (auto status = program.parse(argc, argv, {cli::flag('q', "quiet", quiet)}, files)) return *status;
  if (files.size() != 2) return program.usage_error("give the payload file and the picture file");
  const std::string& input = files[0];
  const std::string& picture = files[1];
  cli::Paths paths;
  if (auto r = paths.input("PAYLOADS", input)) return program.usage_error(*r);
  if (auto r = paths.output("PICTURE", picture)) return program.usage_error(*r);
  if (auto failure = paths.check_outputs()) return program.fail(failure->what, failure->why);

  std::string text;
  if (auto why = cli::read_all(input, text)) return program.fail("cannot read " + cli::quoted_input(input), *why);
  sim::DisplayRenderer renderer;
  if (auto error = draw(text, renderer)) return program.fail((input == "-" ? "<stdin>" : input) + ":" + *error);
  const auto png = sim::encode_png(renderer.picture());
  if (!png) return program.fail("cannot write " + cli::quoted_output(picture), "the picture is empty");
  if (auto why = cli::write_all(picture, *png)) return program.fail("cannot write " + cli::quoted_output(picture), *why);
  if (!quiet) {
    std::fprintf(stderr, "render-commands: %" PRIu64 " commands carried out, %" PRIu64 " unknown, %" PRIu64 " malformed\n",
                 renderer.executed_commands(), renderer.unknown_commands(), renderer.malformed_commands());
  }
  return cli::kSuccess;
}
