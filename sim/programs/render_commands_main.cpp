// render-commands: draws display command payloads into a PNG picture of the screen.
//
//   render-commands PAYLOADS PICTURE
//
// The payload text is read by sim/display_module/payload_text.h. Prints the counts of
// carried-out, unknown and malformed commands on standard error.
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/display_module/display_renderer.h"
#include "sim/display_module/payload_text.h"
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

}  // namespace

// Wrong arguments are refused first, then unusable paths, then bad input. The picture is written
// only after the whole input was read, parsed and drawn, so a malformed line never leaves half a
// picture.
int main(int argc, char** argv) {
  const cli::Program program("render-commands", kUsage);
  bool quiet = false;
  std::vector<std::string> files;
  if (auto status = program.parse(argc, argv, {cli::flag('q', "quiet", quiet)}, files)) return *status;
  // Neither file has a default; the standard streams must be asked for with "-".
  if (files.size() != 2) return program.usage_error("give the payload file and the picture file");
  const std::string& input = files[0];
  const std::string& picture = files[1];
  cli::Paths paths;
  if (auto r = paths.input("PAYLOADS", input)) return program.usage_error(*r);
  if (auto r = paths.output("PICTURE", picture)) return program.usage_error(*r);
  // Comes after both paths are registered, since it checks what `paths` holds, and before the
  // input is read, so that a refused output is reported without waiting for standard input.
  if (auto failure = paths.check_outputs()) return program.fail(failure->what, failure->why);

  std::string text;
  if (auto why = cli::read_all(input, text)) return program.fail("cannot read " + cli::quoted_input(input), *why);
  const sim::PayloadText payloads = sim::parse_payload_text(text);
  // The parser sees only the text, so the input's name is put in front of its message here. One
  // error refuses the whole input, and no payload is drawn.
  if (payloads.error) return program.fail((input == "-" ? "<stdin>" : input) + ":" + *payloads.error);
  sim::DisplayRenderer renderer;
  // One renderer takes the payloads in file order, each drawing on what the earlier ones left.
  // Unknown and malformed commands are counted and do not stop the loop.
  for (const auto& payload : payloads.payloads) renderer.execute(payload);
  const auto png = sim::encode_png(renderer.picture());
  if (!png) return program.fail("cannot write " + cli::quoted_output(picture), "the picture is empty");
  if (auto why = cli::write_all(picture, *png)) return program.fail("cannot write " + cli::quoted_output(picture), *why);
  // The counts go to standard error because standard output may carry the PNG. They do not change
  // the exit status: a picture with unknown or malformed commands still ends in success.
  if (!quiet) {
    std::fprintf(stderr, "render-commands: %" PRIu64 " commands carried out, %" PRIu64 " unknown, %" PRIu64 " malformed\n",
                 renderer.executed_commands(), renderer.unknown_commands(), renderer.malformed_commands());
  }
  return cli::kSuccess;
}
