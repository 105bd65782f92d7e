// The command-line convention every program shares, run as a user runs the programs: help
// and version, --opt=VALUE, "--", "-" for standard input and output, the exit statuses, and
// outputs that cannot be written refused before any work is done.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "test/support/program.h"
#include "test/support/work_files.h"
#include "tools/trace_reader.h"

namespace {

namespace fs = std::filesystem;
using test_support::ProgramResult;
using test_support::run_program;

// Built from a compile-time macro. Static objects within one file are initialised in order of
// definition, so this has to stay above the four program paths that append to it.
const std::string kBin = VELMORA_BINARY_DIR;
const std::string kSim = kBin + "/sim/velmora-sim";
const std::string kTrace = kBin + "/tools/velmora-trace";
const std::string kGenerator = kBin + "/sim/gen-drive-log";
const std::string kRender = kBin + "/sim/render-commands";

using test_support::read_file;
using test_support::write_file;

// What a run must show. Paths in `args` and in the file lists begin with "@" for the
// case's own work folder.
struct Case {
  const char* what;
  // Arguments without the program name; run_cases passes them through expand, so a "@" that begins
  // an argument, or follows "=" in it, becomes the case's folder.
  std::vector<std::string> args;
  std::string input;  // standard input
  // The status decides further checks in run_cases: whatever a non-zero run writes on standard
  // error must begin with the program's name, and status 2 must also bring the usage line.
  int status;
  // Standard output: begins with this; "" means it must be empty.
  std::string out_begins;
  // Standard error: contains this; "" means it must be empty.
  std::string err_has;
  // The default initialisers on this and the following lists let a table row stop after err_has.
  // Existence is all that is checked, so a folder would satisfy an entry too.
  std::vector<std::string> made = {};      // files that must exist afterwards
  // Checked after the run only, so a name that run_cases itself places in the folder beforehand
  // can never pass here.
  std::vector<std::string> not_made = {};  // files that must not
  // When set, standard output must equal that of a run with these arguments (same input).
  std::vector<std::string> same_out_as = {};
};

// Gives each test an empty root folder and the table runner. A test supplies a program, the input
// files and its cases; run_cases makes a numbered folder per case under the root, and TearDown
// deletes them all, also after a failed assertion.
class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folders.
    // Tests within one process share the path, one after another.
    root_ = fs::temp_directory_path() / ("velmora_command_line_" + std::to_string(getpid()));
    // A folder left by an earlier process with the same id would otherwise make the not_made
    // checks fail on old files.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Replaces one "@" per argument, and only at the very start or right after the first "=" that is
  // followed by "@"; one anywhere else stays as it is.
  std::vector<std::string> expand(const std::vector<std::string>& args, const fs::path& dir) const {
    std::vector<std::string> out;
    for (std::string a : args) {
      // "@/x" and "--opt=@/x"
      const std::size_t at = a.rfind('@', 0) == 0 ? 0 : a.find("=@") != std::string::npos ? a.find("=@") + 1 : std::string::npos;
      // For "--can=@/drive.log" the "=@" is found at 5, so at is 6: "--can=" is kept, the folder
      // goes in, and "/drive.log" follows. A bare "@" becomes the folder itself, which is how the
      // rows pass a folder where a file is wanted.
      if (at != std::string::npos) a = a.substr(0, at) + dir.string() + a.substr(at + 1);
      out.push_back(a);
    }
    return out;
  }

  // Runs each case in a fresh work folder holding `files` (name, content).
  void run_cases(const std::string& program, const std::vector<std::pair<std::string, std::string>>& files,
                 const std::vector<Case>& cases) {
    // The bare file name is what the programs are expected to call themselves in messages and in
    // the usage line.
    const std::string name = fs::path(program).filename().string();
    int n = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(name + ": " + c.what);
      // Numbering restarts at 0 with each call, so a second call within one test would find the
      // first call's files in its folders.
      const fs::path dir = root_ / std::to_string(n++);
      fs::create_directories(dir);
      // Written anew for each case, so a case that damages or overwrites an input cannot affect
      // the next one.
      for (const auto& [file, content] : files) write_file(dir / file, content);
      const ProgramResult r = run_program(program, expand(c.args, dir), c.input);
      // A fatal failure leaves run_cases and skips the remaining cases, but the calling test
      // carries on after it.
      ASSERT_TRUE(r.exited) << r.err;
      EXPECT_EQ(r.status, c.status) << r.err;
      // An empty expectation is a check in itself: nothing at all may be written, rather than
      // anything being accepted.
      if (c.out_begins.empty()) {
        EXPECT_EQ(r.out, "");
      } else {
        // Only the beginning is compared, so extra bytes after it go unnoticed. Output shorter
        // than expected makes substr return less and the comparison fail, without throwing.
        EXPECT_EQ(r.out.substr(0, c.out_begins.size()), c.out_begins) << r.out.substr(0, 200);
      }
      if (c.err_has.empty()) {
        EXPECT_EQ(r.err, "");
      } else {
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
      }
      // With a start position of 0, rfind can match only at the very beginning, so the result is 0
      // or npos.
      if (c.status != 0 && !r.err.empty()) {
        EXPECT_EQ(r.err.rfind(name + ": ", 0), 0u) << r.err;
      }
      if (c.status == 2) {
        EXPECT_NE(r.err.find("usage: " + name), std::string::npos) << r.err;
      }
      for (const std::string& f : expand(c.made, dir)) {
        EXPECT_TRUE(fs::exists(f)) << f;
      }
      for (const std::string& f : expand(c.not_made, dir)) {
        EXPECT_FALSE(fs::exists(f)) << f;
      }
      if (!c.same_out_as.empty()) {
        // Runs in the same folder after the first run, so it sees the files that run left, and
        // gets the same standard input.
        const ProgramResult other = run_program(program, expand(c.same_out_as, dir), c.input);
        EXPECT_EQ(other.status, c.status);
        // Comparing inside EXPECT_TRUE keeps a failure from printing two whole outputs, which may
        // be binary.
        EXPECT_TRUE(other.out == r.out) << "the outputs differ";
      }
    }
  }

  fs::path root_;
};

const std::string kVersion = std::string(VELMORA_VERSION);

// A short log: two frames, so the trace holds two records.
const char* const kLog = "(5.000000) can0 160#2A00\n(5.100000) can0 7FF#\n";
// The length is given because the data holds zero bytes: without it the string would end after 4
// bytes. The first record takes 7 bytes (identifier 01 60, length 02, data 2A 00, then 0D 0A), the
// second 5 (07 FF, length 00, 0D 0A).
const std::string kLogTrace = std::string("\x01\x60\x02\x2A\x00\x0D\x0A\x07\xFF\x00\x0D\x0A", 12);

TEST_F(CommandLine, VelmoraSim) {
  // Keeps runs short, and -q keeps standard error empty for the successful rows. Rows that compare
  // the trace also start the log at 2 s, which puts the frames at 2.0 and 2.1 s, before the end at
  // 2.5 s.
  const std::vector<std::string> quick = {"--until", "2.5", "-q"};
  // Appends at the end, so in the row that begins with "--" these options become operands as well;
  // '--can' still comes first and is the one reported.
  auto with = [&quick](std::vector<std::string> args) {
    args.insert(args.end(), quick.begin(), quick.end());
    return args;
  };
  // The row with --until 600 expects i2c.log to be absent although its folder exists: one bad
  // output path must stop the run without leaving another output behind. A press too late ends
  // with status 2 when given as an option, but with 1 when it comes from a key script.
  run_cases(kSim, {{"drive.log", kLog}},
            {
                {"help", {"--help"}, "", 0, "usage: velmora-sim", "", {}, {}, {"-h"}},
                {"version", {"--version"}, "", 0, "velmora-sim " + kVersion, ""},
                {"log on standard input, trace on standard output", with({"--can", "-", "--can-start", "2", "--trace", "-"}), kLog,
                 0, kLogTrace, ""},
                {"--opt=VALUE as --opt VALUE", with({"--can=@/drive.log", "--can-start=2", "--trace=-"}), "", 0, kLogTrace, "",
                 {}, {}, with({"--can", "@/drive.log", "--can-start", "2", "--trace", "-"})},
                {"-- ends the options", with({"--", "--can"}), "", 2, "", "unexpected argument '--can'"},
                {"success writes the outputs", with({"--can", "@/drive.log", "--out", "@/out"}), "", 0, "", "",
                 {"@/out/trace.bin", "@/out/i2c.log", "@/out/final.png"}},
                {"unreadable input", with({"--can", "@/missing.log"}), "", 1, "", "missing.log"},
                {"input that is a folder", with({"--keys", "@"}), "", 1, "", "Is a directory"},
                {"unknown option", {"--frobnicate"}, "", 2, "", "unknown option '--frobnicate'"},
                {"flag with a value", {"--quiet=yes"}, "", 2, "", "option --quiet takes no value"},
                {"two outputs on standard output", with({"--trace", "-", "--png", "-"}), "", 2, "",
                 "standard output is already written by --trace"},
                {"two inputs on standard input", with({"--can", "-", "--keys", "-"}), "", 2, "",
                 "standard input is already read by --can"},
                {"one file for two outputs", with({"--trace", "@/x", "--i2c-log", "@/./x"}), "", 2, "", "also the path of --trace",
                 {}, {"@/x"}},
                {"an output over an input", with({"--can", "@/drive.log", "--trace", "@/drive.log"}), "", 2, "",
                 "also the path of --can"},
                {"an output inside --out", with({"--out", "@/o", "--png", "@/o/final.png"}), "", 2, "", "final.png' is also the path of --png",
                 {}, {"@/o"}},
                {"missing output folder refused before the run",
                 {"--until", "600", "--can", "@/drive.log", "--i2c-log", "@/i2c.log", "--trace", "@/no/such/trace.bin"}, "", 1,
                 "", "cannot write '", {}, {"@/i2c.log"}},
                {"output that is a folder", with({"--png", "@"}), "", 1, "", "it is a folder"},
                {"an output in the folder --out makes", with({"--out", "@/new", "--png", "@/new/end.png"}), "", 0, "", "",
                 {"@/new/end.png", "@/new/final.png"}},
                {"--out that is a file", with({"--out", "@/drive.log"}), "", 1, "", "a file of that name exists"},
                {"a press after --until", {"--until", "2", "--press", "3"}, "", 2, "", "--press at 3.000000 s lies after the end"},
                {"a display fault after --until", {"--display-fault", "9:refuse", "--until", "2"}, "", 2, "",
                 "--display-fault at 9.000000 s lies after the end"},
                {"--can-start after --until", {"--can", "@/drive.log", "--can-start", "8", "--until", "2"}, "", 2, "",
                 "--can-start 8.000000 s lies after the end"},
                {"a press from a key script after --until", {"--keys", "-", "--until", "2"}, "3.0\n", 1, "",
                 "the press at 3.000000 s lies after the end"},
            });
}

TEST_F(CommandLine, VelmoraTrace) {
  // A successful conversion reports its record count on standard error, so those rows expect text
  // there. The name "-trace.bin" without "@" is not expanded; being reported as unreadable shows
  // it was taken as a file name and not as an option. The damaged input announces two data bytes
  // and ends after one.
  run_cases(kTrace, {{"trace.bin", kLogTrace}, {"-trace.bin", kLogTrace}},
            {
                {"help", {"--help"}, "", 0, "usage: velmora-trace", "", {}, {}, {"-h"}},
                {"version", {"--version"}, "", 0, "velmora-trace " + kVersion, ""},
                {"standard input to standard output", {"-", "-o", "-"}, kLogTrace, 0, "(0000000000.000000) can0 160#2A00\n",
                 "2 records"},
                {"--opt=VALUE as --opt VALUE", {"--format=table", "--interface=vcan1", "@/trace.bin"}, "", 0, "              time",
                 "2 records", {},
                 {}, {"-f", "table", "-ivcan1", "@/trace.bin"}},
                {"-- ends the options", {"--", "@/-trace.bin"}, "", 0, "(0000000000.000000) can0 160#2A00\n", "2 records"},
                {"-- before a name beginning with '-'", {"-o", "@/out.log", "--", "-trace.bin"}, "", 1, "",
                 "cannot read '-trace.bin'"},
                {"output to a file", {"-o", "@/out.log", "@/trace.bin"}, "", 0, "", "2 records", {"@/out.log"}},
                {"damage is a failed read", {"-"}, "\x01\x60\x02\x2A", 1, "", "1 damaged records"},
                {"unreadable input", {"@/missing.bin"}, "", 1, "", "No such file or directory"},
                {"unknown option", {"--frobnicate"}, "", 2, "", "unknown option '--frobnicate'"},
                {"missing value", {"-f"}, "", 2, "", "option -f needs a value"},
                {"one file for input and output", {"-o", "@/trace.bin", "@/trace.bin"}, "", 2, "", "also the path of"},
                {"missing output folder refused before reading", {"-o", "@/no/out.log", "-"}, kLogTrace, 1, "",
                 "cannot write '"},
                {"output that is a folder", {"-o", "@", "@/trace.bin"}, "", 1, "", "it is a folder"},
            });
}

TEST_F(CommandLine, GenDriveLog) {
  // Only the start of the first time stamp, as run_cases compares a beginning.
  const std::string first_line = "(1700000000.0";
  run_cases(kGenerator, {},
            {
                {"help", {"--help"}, "", 0, "usage: gen-drive-log", "", {}, {}, {"-h"}},
                {"version", {"--version"}, "", 0, "gen-drive-log " + kVersion, ""},
                {"standard output", {"-o", "-"}, "", 0, first_line, "", {}, {}, {}},
                {"--opt=VALUE as --opt VALUE", {"--output=@/a.log"}, "", 0, "", "", {"@/a.log"}},
                {"-- ends the options", {"--", "-o"}, "", 2, "", "unexpected argument '-o'"},
                {"unknown option", {"-x"}, "", 2, "", "unknown option '-x'"},
                {"missing output folder", {"-o", "@/no/drive.log"}, "", 1, "", "the folder '"},
                {"output that is a folder", {"--output", "@"}, "", 1, "", "it is a folder"},
            });
  // The file written with --output=FILE is what standard output gets.
  const fs::path file = root_ / "drive.log";
  const ProgramResult by_file = run_program(kGenerator, {"--output=" + file.string()});
  // Without arguments the log goes to standard output. The comparison below needs two separate
  // runs to produce identical bytes, so output that varied from run to run would fail here.
  const ProgramResult by_stdout = run_program(kGenerator, {});
  ASSERT_EQ(by_file.status, 0);
  EXPECT_TRUE(read_file(file) == by_stdout.out);
}

TEST_F(CommandLine, RenderCommands) {
  // A red rectangle outline.
  const std::string box = "1b 46 47 03 01\n1b 47 5a 02 02  # point size\n1b 47 52 0a 00 0a 00 64 00 32 00\n";
  // The eight bytes that open every PNG file. None is zero, so no explicit length is needed.
  const std::string png_signature = "\x89PNG\r\n\x1a\n";
  // The count of 3 matches the three lines of box. In "1b 4x" the x is the fifth character, hence
  // 1:5 in the message, and no picture may be left behind for such a payload.
  run_cases(kRender, {{"box.txt", box}, {"-box.txt", box}},
            {
                {"help", {"--help"}, "", 0, "usage: render-commands", "", {}, {}, {"-h"}},
                {"version", {"--version"}, "", 0, "render-commands " + kVersion, ""},
                {"standard input to standard output", {"-", "-"}, box, 0, png_signature, "3 commands carried out"},
                {"files", {"@/box.txt", "@/box.png"}, "", 0, "", "3 commands carried out", {"@/box.png"}},
                {"-- ends the options", {"-q", "--", "@/-box.txt", "-"}, "", 0, png_signature, ""},
                {"-- before a name beginning with '-'", {"--", "-box.txt", "@/b.png"}, "", 1, "", "cannot read '-box.txt'"},
                {"flag with a value", {"--quiet=1", "@/box.txt", "@/b.png"}, "", 2, "", "option --quiet takes no value"},
                {"malformed payload", {"-", "@/b.png"}, "1b 4x\n", 1, "", "<stdin>:1:5: not a hexadecimal digit", {}, {"@/b.png"}},
                {"unreadable input", {"@/missing.txt", "@/b.png"}, "", 1, "", "No such file or directory"},
                {"one operand", {"@/box.txt"}, "", 2, "", "give the payload file and the picture file"},
                {"picture over its input", {"@/box.txt", "@/box.txt"}, "", 2, "", "also the path of PAYLOADS"},
                {"missing output folder", {"@/box.txt", "@/no/box.png"}, "", 1, "", "the folder '"},
                {"output that is a folder", {"@/box.txt", "@"}, "", 1, "", "it is a folder"},
            });
}

}  // namespace
