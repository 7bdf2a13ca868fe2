// Logging configuration: handler levels, line formats, and the error counter on every logger.

#include <gtest/gtest.h>

#include <spdlog/spdlog.h>
#include <algorithm>

#include <cctype>
#include <sstream>

#include "core/error.hpp"
#include "services/common/common.hpp"
#include "services/common/secret_source.hpp"
#include "services/context/app_exit_status.hpp"
#include "support/scoped.hpp"
#include "support/scoped_run.hpp"

namespace dm {
namespace {

class LoggingTest : public ::testing::Test {
  protected:
    testing::ScopedRun run_;
    void TearDown() override { spdlog::drop_all(); }

    Record docWithLogFolder(const std::string& extra = "") {
        return Record::parse(R"({"log": {"folder": ")" + dir_.file("logs") + "\"" + extra + "}}");
    }

    // Logs one line per level through `logger` and returns what reached stdout.
    std::string logEachLevel(const std::string& logger) {
        ::testing::internal::CaptureStdout();
        auto log = spdlog::get(logger);
        log->debug("debug line");
        log->info("info line {}", 1);
        log->warn("warning line");
        log->error("error line");
        log->flush();
        return ::testing::internal::GetCapturedStdout();
    }

    testing::TempDir dir_;
};

TEST_F(LoggingTest, ConfigurationNamesBothHandlersAndEveryLogger) {
    LogLocation loc = Common::initLogLocation(docWithLogFolder());
    const Record& handlers = loc.logging_config["handlers"];
    EXPECT_EQ(handlers["consoleHandler"]["level"], "INFO");
    EXPECT_EQ(handlers["consoleHandler"]["stream"], "stdout");
    EXPECT_EQ(handlers["logConsoleHandler"]["level"], "DEBUG");
    EXPECT_EQ(handlers["logConsoleHandler"]["filename"],
              dir_.file("logs") + "/dm.arm.switch_traffic.log");
    EXPECT_EQ(loc.log_file, dir_.file("logs") + "/dm.arm.switch_traffic.log");
    for (const char* name :
         {"dm", "dm.arm.cutoverlib", "dm.arm.commonlib", "dm.arm.terraform", "dm.arm.telvane",
          "dm.arm.res.VWanMgmt", "dm.arm.lib.subnet_groups", "dm.aws", "dm.http", "dm.azure"}) {
        EXPECT_TRUE(loc.logging_config["loggers"].contains(name)) << name;
    }
    LogLocation quiet = Common::initLogLocation(
        docWithLogFolder(R"(, "console_level": "warning", "file_level": "info")"));
    EXPECT_EQ(quiet.logging_config["handlers"]["consoleHandler"]["level"], "WARNING");
    EXPECT_EQ(quiet.logging_config["handlers"]["logConsoleHandler"]["level"], "INFO");
}

TEST_F(LoggingTest, ConsoleIsBareAtInfoAndTheFileAddsTimeAndLevel) {
    LogLocation loc = Common::initLogLocation(docWithLogFolder());
    applyLoggingConfig(loc.logging_config);

    EXPECT_EQ(logEachLevel("dm"), "info line 1\nwarning line\nerror line\n");

    std::string file = testing::readFile(loc.log_file);
    std::vector<std::string> levels;
    std::istringstream in(file);
    for (std::string text; std::getline(in, text);) {
        // "YYYY-MM-DD HH:MM:SS.mmm <level> dm: <message>"
        const std::string shape = "dddd-dd-dd dd:dd:dd.ddd ";
        ASSERT_GT(text.size(), shape.size()) << text;
        for (std::size_t i = 0; i < shape.size(); ++i) {
            bool ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0
                                      : text[i] == shape[i];
            ASSERT_TRUE(ok) << text;
        }
        std::istringstream rest(text.substr(shape.size()));
        std::string level, logger;
        rest >> level >> logger;
        EXPECT_EQ(logger, "dm:") << text;
        levels.push_back(level);
    }
    EXPECT_EQ(levels, (std::vector<std::string>{"debug", "info", "warning", "error"}));
}

TEST_F(LoggingTest, DebugLevelOnBothHandlersReachesTheConsole) {
    LogLocation loc = Common::initLogLocation(docWithLogFolder(R"(, "file_level": "ERROR")"));
    loc.logging_config["handlers"]["consoleHandler"]["level"] = "DEBUG";
    applyLoggingConfig(loc.logging_config);
    EXPECT_EQ(logEachLevel("dm.arm.cutoverlib"),
              "debug line\ninfo line 1\nwarning line\nerror line\n");
    // The file handler keeps its own level.
    std::string file = testing::readFile(loc.log_file);
    EXPECT_EQ(file.find("info line"), std::string::npos);
    EXPECT_NE(file.find("error line"), std::string::npos);
}

TEST_F(LoggingTest, ErrorLinesOfAnyLoggerSetTheExitStatus) {
    // A module that registered its logger before configuration keeps its pointer working.
    auto early = std::make_shared<spdlog::logger>("dm.arm.custom");
    spdlog::register_logger(early);
    applyLoggingConfig(Common::initLogLocation(docWithLogFolder()).logging_config);

    ::testing::internal::CaptureStdout();
    spdlog::get("dm.arm.telvane")->warn("only a warning");
    EXPECT_EQ(AppExitStatus().getStatus(), 0);
    spdlog::get("dm.arm.telvane")->error("  **Error** failed");
    early->error("module error");
    spdlog::get("dm")->critical("fatal");
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "only a warning\n  **Error** failed\nmodule error\nfatal\n");
    EXPECT_EQ(AppExitStatus().errorCount(), 3u);
    EXPECT_EQ(AppExitStatus().getStatus(), 2);
}

TEST_F(LoggingTest, BadLevelsAndUnwritableFilesAreConfigErrors) {
    LogLocation loc = Common::initLogLocation(docWithLogFolder());
    loc.logging_config["handlers"]["consoleHandler"]["level"] = "LOUD";
    EXPECT_THROW(applyLoggingConfig(loc.logging_config), ConfigError);

    testing::writeFile(dir_.file("blocker"), "x");
    LogLocation blocked = Common::initLogLocation(
        Record::parse(R"({"log": {"folder": ")" + dir_.file("blocker") + "\"}}"));
    try {
        applyLoggingConfig(blocked.logging_config);
        FAIL() << "no error";
    } catch (const ConfigError& e) {
        EXPECT_EQ(std::string(e.what()).rfind(blocked.log_file + ": cannot open log file: ", 0), 0u)
            << e.what();
    }
}

TEST_F(LoggingTest, CommandLineAndSubscriptionAreLoggedVerbatim) {
    applyLoggingConfig(Common::initLogLocation(docWithLogFolder()).logging_config);
    ::testing::internal::CaptureStdout();
    Common::logCommandOptions("dm.arm.switch_traffic --yaml_file {odd}.yaml");
    Common::logSubscription("sub-1");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "dm.arm.switch_traffic --yaml_file {odd}.yaml\nProcessing subscription sub-1\n");
}

TEST_F(LoggingTest, TextThatHoldsALineBreakCannotForgeALine) {
    LogLocation loc = Common::initLogLocation(docWithLogFolder());
    applyLoggingConfig(loc.logging_config);
    ::testing::internal::CaptureStdout();
    spdlog::get("dm")->info("- Processing VNet evil\n**Error** FAKE LINE\x1b[2J");
    spdlog::get("dm")->flush();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "- Processing VNet evil\\n**Error** FAKE LINE\\x1b[2J\n");
    const std::string file = testing::readFile(loc.log_file);
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 1) << file;
    EXPECT_NE(file.find("evil\\n**Error** FAKE LINE\\x1b[2J"), std::string::npos) << file;
}

TEST_F(LoggingTest, EverySecretOfTheRunIsMaskedInEveryForm) {
    // 15 bytes, so that its base64 after the 6 bytes of "admin:" is whole.
    const std::string secret = "pa ss/w~rd+\xc3\xa9\"!";
    testing::ScopedEnv env("DM_TEST_SECRET", secret);
    ASSERT_EQ(secret::fromEnv("DM_TEST_SECRET"), secret);  // what is read joins the run's secrets
    LogLocation loc = Common::initLogLocation(docWithLogFolder());
    applyLoggingConfig(loc.logging_config);
    const struct {
        std::string logged, shown;
    } cases[] = {
        {"login failed for " + secret + "\n", "login failed for ***\\n"},
        {"echo: password=pa+ss%2Fw~rd%2B%C3%A9%22%21&user=a", "echo: password=***&user=a"},
        {"echo: password=pa%20ss%2fw%7erd%2b%c3%a9%22%21", "echo: password=***"},
        {"{\"password\":\"pa ss\\/w~rd+\xc3\xa9\\\"!\"}", R"({"password":"***"})"},
        {"{\"password\":\"pa\\u0020ss/w~rd+\xc3\xa9\\u0022!\"}", R"({"password":"***"})"},
        {"Authorization: Basic YWRtaW46cGEgc3Mvd35yZCvDqSIh", "Authorization: Basic YWRtaW46***"},
        {"excerpt: pa ss/w~rd+\xc3\xa9...", "excerpt: ***..."},
        {"pa ss/w~rd is a part, not the secret", "pa ss/w~rd is a part, not the secret"},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStdout();
        spdlog::get("dm")->info(c.logged);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.shown + "\n") << c.logged;
        EXPECT_NE(testing::readFile(loc.log_file).find(c.shown + "\n"), std::string::npos);
    }
}

}  // namespace
}  // namespace dm
