/*
 * Checks the disk usage tools from both ends: the parsers get raw du text, and the handlers get
 * JSON arguments and are judged by the ToolOutcome they return. Success is read from its data,
 * failure from its message. The programs behind the handlers are scripted fakes or, for the log
 * folder tool, mostly the real ones working on a temporary folder. A fake must be set up before
 * the handler is called, since the handler starts the program during that call.
 */
#include "tools/disk_usage.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/fake_host.h"

namespace luma {
namespace {

using test::FakeCall;
using test::FakeHost;
using test::TempDir;

std::string text(const json::value& v) { return v.is_string() ? std::string(v.as_string()) : "<not a string>"; }

// The paths of a "log_files" or "directories" list, in order.
std::vector<std::string> paths(const json::value& list) {
  std::vector<std::string> out;
  for (const auto& entry : list.as_array()) out.push_back(text(entry.as_object().at("path")));
  return out;
}

TEST(ParseDuOutput, Lines) {
  struct Case {
    std::string output;
    std::vector<std::pair<std::string, std::string>> entries;
  } cases[] = {
      {"", {}},
      {"\n \n", {}},
      {"4.0K\t/var/log\n1.2G\t/var/cache\n", {{"4.0K", "/var/log"}, {"1.2G", "/var/cache"}}},
      {"  8.0K\t/tmp  \n\n12K /home\n", {{"8.0K", "/tmp"}, {"12K", "/home"}}},
      {"4.0K\t/x/a  b\tc\n", {{"4.0K", "/x/a b c"}}},  // inner white space becomes one blank
      {"lonely\n4.0K /ok\n", {{"4.0K", "/ok"}}},       // fewer than two fields: skipped
      {"1M /a\r\n2M /b", {{"1M", "/a"}, {"2M", "/b"}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& e : parseDuOutput(c.output)) got.emplace_back(e.Size, e.Path);
    EXPECT_EQ(got, c.entries) << c.output;
  }
  EXPECT_EQ(json::writeTrusted(toJSON(DiskUsageEntry{"4.0K", "/var/log"})), R"({"size":"4.0K","path":"/var/log"})");
}

// A fake du that records its arguments (one per line) and plays a canned reply.
class TopDirectories : public ::testing::Test {
 protected:
  // The reply becomes the format string of the shell's printf, which turns a \t or \n that reaches
  // it as two characters into the real one. So a reply may hold neither a single quote nor a plain
  // percent sign. du.args is overwritten by each run and keeps the arguments of the last one.
  void fakeDu(const std::string& output, int status) {
    host.addProgram("du", "printf '%s\\n' \"$@\" > '" + host.dir.path() + "/du.args'\nprintf '" + output + "'\nexit " +
                              std::to_string(status) + "\n");
  }
  FakeHost host;
};

TEST_F(TopDirectories, FourFixedDirectoriesInOrderWhateverTheArguments) {
  fakeDu("12M\\t/var/log\\n80M\\t/var/cache\\n4.0K\\t/tmp\\n1.1G\\t/home\\n", 0);
  json::object arguments;
  arguments["limit"] = 2;  // has no effect
  ToolOutcome outcome = handleTopDirectories(arguments);
  ASSERT_TRUE(outcome.ok) << outcome.message;
  // One run gets all four paths; a separate run for each directory would leave only the last one
  // in the file.
  EXPECT_EQ(test::readFile(host.dir.path() + "/du.args"), "-sh\n/var/log\n/var/cache\n/tmp\n/home\n");
  EXPECT_EQ(json::writeTrusted(outcome.data),
            R"({"count":4,"directories":[{"size":"12M","path":"/var/log"},{"size":"80M","path":"/var/cache"},)"
            R"({"size":"4.0K","path":"/tmp"},{"size":"1.1G","path":"/home"}]})");
}

TEST_F(TopDirectories, DuFailureDiscardsWhatWasPrinted) {
  // Three rows are good, but status 1 makes the whole call fail, so a partial list is not passed
  // off as the full one.
  fakeDu("12M\\t/var/log\\n80M\\t/var/cache\\n4.0K\\t/tmp\\n", 1);  // e.g. no /home
  ToolOutcome outcome = handleTopDirectories({});
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.message, "Failed to get directory usage: exit status 1");
  EXPECT_TRUE(outcome.data.is_null());
}

// log_file_sizes runs the host's real sh, du, sort and head over a temporary folder.
class LogFileSizes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sizes lie far apart (1 MiB, 200 KiB, 50 KiB, 8 KiB) to keep the order clear of block
    // rounding. The hidden file is the largest, so it would come first if it were picked up.
    file("big.log", 1 << 20);
    file("mid.log", 200 << 10);
    file("sub dir/inner.log", 50 << 10);
    file("small.log", 8 << 10);
    file(".hidden.log", 4 << 20);  // the pattern skips dot names
  }
  void file(const std::string& name, std::size_t size) { logs.write(name, std::string(size, 'x')); }

  ToolOutcome call(json::object arguments) {
    if (!arguments.contains("path")) arguments["path"] = logs.path();
    return handleLogFileSizes(arguments);
  }

  TempDir logs;
};

TEST_F(LogFileSizes, LargestFirstUpToTheLimit) {
  const std::string d = logs.path();
  // A subfolder is one entry with the size of what it holds, so "sub dir" stands for its 50 KiB
  // inner file, which gets no row of its own.
  std::vector<std::string> all = {d + "/big.log", d + "/mid.log", d + "/sub dir", d + "/small.log"};
  struct Case {
    json::value limit;  // null: absent
    std::size_t count;
  } cases[] = {{nullptr, 4}, {2, 2}, {"3", 3}, {2.9, 2}, {0, 0}, {-5, 0}, {"-1", 0}, {"x", 4}, {100, 4}};
  // A fraction is cut (2.9 gives 2), numeric text counts as a number, and -5 and "-1" give no
  // rows. "x" is no number and acts like an absent limit, whose default is large enough for all
  // four entries.
  for (const auto& c : cases) {
    json::object arguments;
    if (!c.limit.is_null()) arguments["limit"] = c.limit;
    ToolOutcome outcome = call(arguments);
    ASSERT_TRUE(outcome.ok) << outcome.message;
    const json::object& data = outcome.data.as_object();
    EXPECT_EQ(paths(data.at("log_files")), std::vector<std::string>(all.begin(), all.begin() + c.count)) << c.limit;
    EXPECT_EQ(data.at("count").to_number<int64_t>(), static_cast<int64_t>(c.count)) << c.limit;
    EXPECT_EQ(text(data.at("path")), d);
  }
  ToolOutcome outcome = call({});
  EXPECT_EQ(text(outcome.data.at("log_files").at(0).at("size")), "1.0M");
  std::vector<std::string> keys;
  for (const auto& m : outcome.data.as_object()) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"count", "log_files", "path"}));
}

TEST_F(LogFileSizes, MissingOrEmptyFolderGivesAnEmptyList) {
  TempDir empty;
  // The first path is missing from a filled folder, the second exists but has no entries. In
  // neither case may the unmatched pattern itself come back as a row.
  for (const std::string& path : {logs.path() + "/no-such-folder", empty.path()}) {
    json::object arguments;
    arguments["path"] = path;
    ToolOutcome outcome = handleLogFileSizes(arguments);
    ASSERT_TRUE(outcome.ok) << outcome.message;
    EXPECT_EQ(json::writeTrusted(outcome.data),
              R"({"count":0,"log_files":[],"path":)" + json::writeTrusted(json::value(path)) + "}");
  }
}

TEST_F(LogFileSizes, ShellSyntaxInThePathIsJustAName) {
  // Were the name pasted into the command text, the echo lines would come out as entries and
  // the touch would leave a file behind.
  std::string name = "a b 'c\" ; echo 9G injected ; $(touch pwned) `touch pwned2` *";
  std::string dir = logs.path() + "/" + name;
  logs.write(name + "/inner.log", std::string(4096, 'x'));
  json::object arguments;
  arguments["path"] = dir;
  ToolOutcome outcome = handleLogFileSizes(arguments);
  ASSERT_TRUE(outcome.ok) << outcome.message;
  EXPECT_EQ(paths(outcome.data.at("log_files")), std::vector<std::string>{dir + "/inner.log"});
  EXPECT_EQ(text(outcome.data.at("path")), dir);
  EXPECT_FALSE(std::filesystem::exists("pwned"));
  EXPECT_FALSE(std::filesystem::exists("pwned2"));
}

// A file name with a line feed once gave a second, forged row ("99G" for a file that does not
// exist): each name is one row, its control characters escaped.
TEST_F(LogFileSizes, ControlCharactersInANameStayInItsOneRow) {
  TempDir dir;
  dir.write("x.log\n99G\tforged.log", std::string(64 << 10, 'x'));
  dir.write("tab\there  two  blanks.log", std::string(16 << 10, 'x'));
  dir.write("esc\x1b[2J\r\xff.log", "x");
  json::object arguments;
  arguments["path"] = dir.path();
  ToolOutcome outcome = handleLogFileSizes(arguments);
  ASSERT_TRUE(outcome.ok) << outcome.message;
  EXPECT_EQ(outcome.data.at("count").to_number<int64_t>(), 3);
  // Line feed, tab and carriage return come out as a backslash and a letter, the bytes 0x1b and
  // 0xff as \x and two hex digits. Blanks stay as they are, even double ones.
  EXPECT_EQ(paths(outcome.data.at("log_files")), (std::vector<std::string>{dir.path() + "/x.log\\n99G\\tforged.log",
                                                                           dir.path() + "/tab\\there  two  blanks.log",
                                                                           dir.path() + "/esc\\x1b[2J\\r\\xff.log"}));
}

TEST(ParseDuRecords, OneEntryPerRecord) {
  // The length is given because a plain C string would end at the first NUL: 12 + 12 + 6 + 9 + 10
  // = 49. Change it along with the records. The pieces are separate literals so that the \0 before
  // 1M is not read together with the 1 as one octal escape.
  std::string output(
      "4.0K\t/l/a\nb\0"
      "8.0K\t/l/ c \0"
      "junk\0\0"
      "\t/nosize\0"
      "1M\t/l/last",
      49);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& e : parseDuRecords(output)) got.emplace_back(e.Size, e.Path);
  // "junk" has no tab and "/nosize" no size, so both are dropped, as is the empty record; the last
  // record counts without a closing NUL. Blanks around a path belong to the name and are kept,
  // unlike in parseDuOutput.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"4.0K", "/l/a\\nb"}, {"8.0K", "/l/ c "}, {"1M", "/l/last"}}));
}

TEST_F(LogFileSizes, PathOfAnotherTypeGivesTheDefault) {
  json::object arguments;
  arguments["path"] = 5;
  arguments["limit"] = 0;  // keep the run over /var/log cheap
  ToolOutcome outcome = handleLogFileSizes(arguments);
  ASSERT_TRUE(outcome.ok) << outcome.message;
  EXPECT_EQ(text(outcome.data.at("path")), "/var/log");
}

TEST_F(LogFileSizes, PipelineFailure) {
  // The fixture itself has no FakeHost. This local one puts a failing head in place of the real
  // one for this test alone.
  FakeHost host;
  host.addProgram("head", "exit 4\n");  // the pipeline's status is that of its last command
  ToolOutcome outcome = call({});
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.message, "Failed to get log file sizes: exit status 4");
}

class DockerDiskUsage : public ::testing::Test {
 protected:
  FakeHost host;
};

TEST_F(DockerDiskUsage, EngineCheckThenSystemDf) {
  ToolOutcome outcome = handleDockerDiskUsage({});
  ASSERT_TRUE(outcome.ok) << outcome.message;
  const json::object& data = outcome.data.as_object();
  EXPECT_EQ(data.size(), 1u);
  EXPECT_TRUE(text(data.at("output")).starts_with("Images space usage:\n"));
  EXPECT_EQ(host.calls(), (std::vector<FakeCall>{{"docker", {"info"}}, {"docker", {"system", "df", "-v"}}}));
}

TEST_F(DockerDiskUsage, EngineDownRunsNothingElse) {
  host.reply("docker.down", "");
  ToolOutcome outcome = handleDockerDiskUsage({});
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.message, "Docker engine is not running. Please start the Docker daemon (dockerd) and try again.");
  EXPECT_EQ(host.calls(), (std::vector<FakeCall>{{"docker", {"info"}}}));
}

TEST_F(DockerDiskUsage, NoDockerProgramCountsAsEngineDown) {
  FakeHost bare(/*withSystemPath=*/false);
  std::filesystem::path empty = bare.dir.path() + "/bin";
  // PATH holds just this one folder, so a docker installed on the host cannot be found either.
  test::ScopedEnv path("PATH", empty.string());
  ToolOutcome outcome = handleDockerDiskUsage({});
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.message, "Docker engine is not running. Please start the Docker daemon (dockerd) and try again.");
}

TEST_F(DockerDiskUsage, FailedRun) {
  // Only the system command fails; the info check before it passes, which is why the message is
  // not the engine one.
  host.reply("docker.system.status", "2");
  ToolOutcome outcome = handleDockerDiskUsage({});
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.message, "Failed to get Docker disk usage: exit status 2");
}

}  // namespace
}  // namespace luma
