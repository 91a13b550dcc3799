#include "pkg/log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace tarnix::log {
namespace {

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LogTest : public ::testing::Test {
 protected:
  void TearDown() override { ASSERT_EQ(Configure(Options{}), ""); }
};

TEST_F(LogTest, HeaderHasSeverityDateTimePidAndPlace) {
  ASSERT_EQ(Configure(Options{}), "");
  testing::internal::CaptureStderr();
  TLOG_WARNING << "hello " << 42;
  std::string out = testing::internal::GetCapturedStderr();
  char pid[16];
  std::snprintf(pid, sizeof(pid), "%7d", static_cast<int>(getpid()));
  std::regex header(std::string(R"(^W\d{4} \d{2}:\d{2}:\d{2}\.\d{6} )") + pid + R"( log_test\.cc:\d+\] hello 42\n$)");
  EXPECT_TRUE(std::regex_match(out, header)) << out;
}

TEST_F(LogTest, StructuredErrorLine) {
  ASSERT_EQ(Configure(Options{}), "");
  testing::internal::CaptureStderr();
  TLOG_ERROR_S("boom \"x\"", "failed to list", {{"cluster", "c1"}});
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_THAT(out, testing::HasSubstr("] \"failed to list\" err=\"boom \\\"x\\\"\" cluster=\"c1\"\n"));
  EXPECT_EQ(out[0], 'E');
}

TEST_F(LogTest, VerbosityAndVModule) {
  Options o;
  o.v = 1;
  o.vmodule = "other=9,log_t*=3";
  ASSERT_EQ(Configure(o), "");
  testing::internal::CaptureStderr();
  TLOG_V(1) << "v1";
  TLOG_V(3) << "v3 by vmodule";
  TLOG_V(4) << "v4 hidden";
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_THAT(out, testing::HasSubstr("v1"));
  EXPECT_THAT(out, testing::HasSubstr("v3 by vmodule"));
  EXPECT_THAT(out, testing::Not(testing::HasSubstr("v4 hidden")));
}

TEST_F(LogTest, BadFlagValuesAreRefused) {
  const char* cases[][2] = {{"stderrthreshold", "LOUD"}, {"vmodule", "foo"}, {"log_backtrace_at", "nofile"}};
  for (const auto& c : cases) {
    Options o;
    if (std::string(c[0]) == "stderrthreshold") o.stderrthreshold = c[1];
    if (std::string(c[0]) == "vmodule") o.vmodule = c[1];
    if (std::string(c[0]) == "log_backtrace_at") o.log_backtrace_at = c[1];
    EXPECT_THAT(Configure(o), testing::HasSubstr(c[0])) << c[1];
  }
}

TEST_F(LogTest, LogFileWithoutHeadersAndStderrThreshold) {
  auto dir = std::filesystem::temp_directory_path() / ("tarnix-log-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  Options o;
  o.logtostderr = false;
  o.log_file = (dir / "server.log").string();
  o.skip_log_headers = true;
  o.skip_headers = true;
  o.stderrthreshold = "ERROR";
  ASSERT_EQ(Configure(o), "");
  testing::internal::CaptureStderr();
  TLOG_INFO << "to the file";
  TLOG_ERROR << "to both";
  std::string err = testing::internal::GetCapturedStderr();
  Flush();
  EXPECT_EQ(ReadFile(dir / "server.log"), "to the file\nto both\n");
  EXPECT_EQ(err, "to both\n");
  std::filesystem::remove_all(dir);
}

TEST_F(LogTest, FatalEndsTheProcessWith255) {
  EXPECT_EXIT({ TLOG_FATAL << "cannot go on"; }, testing::ExitedWithCode(255), "cannot go on");
}

}  // namespace
}  // namespace tarnix::log
