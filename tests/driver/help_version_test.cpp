// --help, -h and --version answer on standard output, touch no file and end
// in success; any other first argument is a GIF path.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "driver_fixtures.h"

using namespace drv;
namespace fs = std::filesystem;

namespace {

// The version in the project() line of the top-level CMakeLists.txt:
// "project(brundal VERSION X.Y.Z ...".
std::string project_version() {
  std::ifstream in(fs::path(test_support::example_dir()).parent_path() / "CMakeLists.txt");
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string project, version_word, version;
    words >> project >> version_word >> version;
    if (project == "project(brundal" && version_word == "VERSION") return version;
  }
  return "";
}

// A folder whose pal.pcx is a FIFO: a run that opened it would block.
std::string folder_that_must_not_be_read() {
  const std::string dir = test_support::make_temp_dir();
  EXPECT_EQ(mkfifo((dir + "/pal.pcx").c_str(), 0600), 0);
  return dir;
}

}  // namespace

TEST(HelpAndVersion, HelpPrintsTheUsageAndEveryArgument) {
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"--help"}, {"-h"}, {"--help", "anim.gif", "0"}, {"-h", "--version"}}) {
    SCOPED_TRACE(args[0] + " with " + std::to_string(args.size() - 1) + " more");
    const std::string dir = folder_that_must_not_be_read();
    const auto r = run_brundal(args, dir, false, 20);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The usage line first, as the run without arguments prints it.
    EXPECT_EQ(r.out.rfind("syntaxe : brundal.exe <file.gif>\n", 0), 0u) << r.out;
    for (const char *line : {"\n  <file.gif>  ", "\n  [transparent index]  ", "\n  -h, --help  ", "\n  --version  "})
      EXPECT_NE(r.out.find(line), std::string::npos) << line;
    EXPECT_NE(r.out.find("man brundal"), std::string::npos);
    EXPECT_EQ(folder_entries(dir), std::vector<std::string>{"pal.pcx"});
  }
}

TEST(HelpAndVersion, VersionIsTheProjects) {
  const std::string version = project_version();
  ASSERT_FALSE(version.empty()) << "no project(brundal VERSION x.y.z) in CMakeLists.txt";
  const std::string dir = folder_that_must_not_be_read();
  const auto r = run_brundal({"--version"}, dir, false, 20);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "brundal " + version + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(folder_entries(dir), std::vector<std::string>{"pal.pcx"});
}

// Other arguments that look like options are GIF paths, as they always were:
// a file named "--help" is read with "./--help".
TEST(HelpAndVersion, OtherArgumentsAreGifPaths) {
  const std::string dir = work_dir_with_palette(test_support::read_file(example_palette()));
  for (const char *path : {"-v", "--versions", "-"}) {
    const auto r = run_brundal({path}, dir, false, 20);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("brundal: ") + path + ": No such file or directory\n");
  }
  fs::copy_file(example_gif(), dir + "/--help");
  const auto r = run_brundal({"./--help", "0"}, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(output_files(dir).size(), 8u);
}
