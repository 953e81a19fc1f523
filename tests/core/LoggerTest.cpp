#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "LogCapture.h"
#include "base/Logger.h"

namespace pyr {
namespace {

namespace fs = std::filesystem;

// A host root of its own per test, with the logging unit's files and level restored afterwards.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/pyr-log-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        root_ = dir;
        setenv("PYR_HOST_ROOT", root_.c_str(), 1);
        unsetenv("PYR_LOG_LEVEL");
        unsetenv("PYR_SYSLOG_METHOD");
        LoadStructuredData();
        LoadNodeTypeComponent();
        Logger::logLevel = 4;
    }
    void TearDown() override {
        unsetenv("PYR_LOG_LEVEL");
        unsetenv("PYR_SYSLOG_METHOD");
        fs::remove_all(root_);
        LoadStructuredData();
        unsetenv("PYR_HOST_ROOT");
        Logger::logLevel = 4;
    }
    void WriteFile(const std::string& path, const std::string& content) {
        fs::path full = fs::path(root_) / path.substr(1);
        fs::create_directories(full.parent_path());
        std::ofstream(full) << content;
    }
    void WriteStructuredData(const std::string& content) {
        WriteFile("/opt/quorin/pyr-common/logging/structured-data.txt", content);
        LoadStructuredData();
    }
    std::string Prefix() const { return "PYR " + std::to_string(getpid()) + " - [pyr@32473 "; }
    static std::string Tid() { return std::to_string(gettid()); }

    std::string root_;
    test::LogCapture capture_;
};

TEST_F(LoggerTest, WorkedExampleLine) {
    const char* format = "[Core][%s] Launching exporter common CLI thread failed with errno(%s).";
    Logger(2)
        .subcomp("agg-service")
        .tag("errorCode:QEN12101")
        .put(format, "StartExporterCommonCli", "Resource temporarily unavailable");
    auto entries = capture_.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].priority, 179);
    EXPECT_EQ(entries[0].line, Prefix() + "comp=\"pyr-hyv\" subcomp=\"agg-service\" tid=\"" + Tid() +
                                   "\" level=\"ERROR\" errorCode=\"QEN12101\"] [Core][StartExporterCommonCli] "
                                   "Launching exporter common CLI thread failed with errno(Resource temporarily "
                                   "unavailable).");
}

TEST_F(LoggerTest, PrioritiesAndLevelNames) {
    Logger::logLevel = 6;
    struct Case {
        int level;
        int priority;
        const char* name;
    } cases[] = {{1, 178, "FATAL"}, {2, 179, "ERROR"}, {3, 180, "WARNING"},
                 {4, 182, "INFO"},  {5, 183, "DEBUG"}, {6, 183, "TRACE"}};
    for (const Case& c : cases) {
        capture_.Clear();
        Logger(c.level).put("x");
        auto entries = capture_.Entries();
        ASSERT_EQ(entries.size(), 1u) << c.level;
        EXPECT_EQ(entries[0].priority, c.priority);
        EXPECT_NE(entries[0].line.find(std::string("level=\"") + c.name + "\""), std::string::npos);
    }
}

TEST_F(LoggerTest, LevelGatingAndInvalidLevels) {
    Logger::logLevel = 2;
    Logger(3).put("dropped");
    EXPECT_TRUE(capture_.Entries().empty());
    Logger::logLevel = 3;
    Logger(3).put("sent");
    ASSERT_EQ(capture_.Entries().size(), 1u);
    EXPECT_EQ(capture_.Entries()[0].priority, 180);

    capture_.Clear();
    Logger::logLevel = 0;
    Logger(1).put("silenced");
    EXPECT_TRUE(capture_.Entries().empty());
    Logger(7).put("bad");
    Logger(0).put("bad");
    auto entries = capture_.Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].priority, LOG_ERR);
    EXPECT_EQ(entries[0].line, "Invalid log level 7");
    EXPECT_EQ(entries[1].line, "Invalid log level 0");

    capture_.Clear();
    Logger::logLevel = 4;
    int built = 0;
    PYR_LOG(5).put("%d", ++built);
    EXPECT_EQ(built, 0);
    PYR_LOG(4).put("%d", ++built);
    EXPECT_EQ(built, 1);
    EXPECT_EQ(capture_.Texts(), std::vector<std::string>({"1"}));
}

TEST_F(LoggerTest, TextGrowthNewlinesAndConcatenation) {
    std::string five(5000, 'a');
    Logger(4).put("%s", five.c_str());
    std::string fits(2097151, 'b');
    Logger(4).put("%s", fits.c_str());
    std::string tooLong(2097152, 'c');
    Logger(4).put("keep").put("%s", tooLong.c_str());
    {
        // Empty and null texts as they arrive at run time, through a pointer that no format check sees through.
        Logger& (Logger::*const putRuntimeText)(const char*, ...) = &Logger::put;
        Logger record(4);
        (record.put("a").*putRuntimeText)("");
        (record.*putRuntimeText)(nullptr);
        record.put("b");
    }
    Logger(4).put("x\n\n\ny\n");
    EXPECT_EQ(capture_.Texts(), std::vector<std::string>({five, fits, "keep", "ab", "x y "}));
}

TEST_F(LoggerTest, FieldDefaultsAndOptionalParameters) {
    Logger(4).put("t");
    Logger(4).subcomp("qen-client").s2comp("pyr-rpc").entid("ent-1").tag("").tag(":").put("t");
    auto lines = capture_.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              Prefix() + "comp=\"pyr-hyv\" subcomp=\"pyr-fabric-exporter\" tid=\"" + Tid() + "\" level=\"INFO\"] t");
    EXPECT_EQ(lines[1], Prefix() + "comp=\"pyr-hyv\" subcomp=\"qen-client\" s2comp=\"pyr-rpc\" entId=\"ent-1\" tid=\"" +
                            Tid() + "\" level=\"INFO\"] t");
}

TEST_F(LoggerTest, StructuredDataValuesAreEscaped) {
    Logger(4).tag("key:a\"b]c\\d").put("t");
    EXPECT_TRUE(capture_.Contains(" key=\"a\\\"b\\]c\\\\d\"] t"));
}

TEST_F(LoggerTest, TagsAgainstTheStructuredDataTable) {
    Logger(4).tag("bare").put("t");
    EXPECT_TRUE(capture_.Contains(" tag=\"bare\"] t"));

    WriteStructuredData(
        "# comment: ignored\n"
        "errorCode:QEN12101,QEN12102\n"
        "anyValue:\n"
        "too:many:parts\n"
        " spaced:x\n");
    struct Case {
        const char* tag;
        const char* expected;  // the parameters after level="INFO"
    } cases[] = {
        {"errorCode:QEN12102", " errorCode=\"QEN12102\"]"},
        {"errorCode:QEN99999", " invalid=\"true\"]"},
        {"errorCode: QEN12101", " invalid=\"true\"]"},
        {"bare", " invalid=\"true\"]"},
        {"anyValue:whatever", " anyValue=\"whatever\"]"},
        {"too:many", " invalid=\"true\"]"},
        {" spaced:x", "  spaced=\"x\"]"},
    };
    for (const Case& c : cases) {
        capture_.Clear();
        Logger(4).tag(c.tag).put("t");
        ASSERT_EQ(capture_.Lines().size(), 1u);
        std::string line = capture_.Lines()[0];
        std::string params = line.substr(line.find("level=\"INFO\"") + 12);
        EXPECT_EQ(params, std::string(c.expected) + " t") << c.tag;
    }

    capture_.Clear();
    Logger(4).tag("errorCode:QEN12101").tag("errorCode:bad").tag("errorCode:worse").put("t");
    EXPECT_EQ(capture_.Count("invalid=\"true\""), 1u);
    EXPECT_TRUE(capture_.Contains("errorCode=\"QEN12101\" invalid=\"true\"] t"));
}

TEST_F(LoggerTest, StructuredDataFileRules) {
    std::string longLine = "k:" + std::string(600, 'v') + "\nafter:x\n";
    WriteStructuredData("later:a\nlater:b\n" + longLine);
    // The later line for a name replaces the earlier; a line of 512 or more characters is taken cut and ends
    // the reading, so "after" never enters the table.
    Logger(4).tag("later:a").tag("later:b").tag("k:" + std::string(509, 'v')).tag("after:x").put("t");
    auto line = capture_.Lines().at(0);
    EXPECT_EQ(line.find("later=\"a\""), std::string::npos);
    EXPECT_NE(line.find("later=\"b\""), std::string::npos);
    EXPECT_NE(line.find("k=\"" + std::string(509, 'v') + "\""), std::string::npos);
    EXPECT_NE(line.find("invalid=\"true\""), std::string::npos);
    EXPECT_EQ(line.find("after=\"x\""), std::string::npos);
}

TEST_F(LoggerTest, NodeTypeComponent) {
    struct Case {
        std::string content;
        std::string component;
    } cases[] = {
        {"node-type: pyr-hyv other\n", "pyr-hyv"},
        {"node-type :pyr-edge\n", "pyr-hyv"},
        {"# node-type: commented\nnode-type:\tfirst\nnode-type: second \n", "second"},
        {"node-type: a:b\n", "pyr-hyv"},
        {"node-type:   \n", ""},
        {std::string(300, 'x') + "\nnode-type: late\n", "pyr-hyv"},
        {"node-type: dpu\n" + std::string(300, 'x') + "\nnode-type: late\n", "dpu"},
    };
    for (const Case& c : cases) {
        // Each case starts from the default component.
        WriteFile("/etc/pyr_issue", "node-type: pyr-hyv\n");
        LoadNodeTypeComponent();
        WriteFile("/etc/pyr_issue", c.content);
        LoadNodeTypeComponent();
        EXPECT_EQ(std::string(LogComponent()), c.component) << c.content;
    }
    WriteFile("/etc/pyr_issue", "node-type: pyr-hyv\n");
    LoadNodeTypeComponent();
}

TEST_F(LoggerTest, LogLevelEnvironment) {
    struct Case {
        const char* value;
        int level;
        std::vector<std::string> notes;
    } cases[] = {
        {"TRIVIA", 6, {"Set log level to TRIVIA"}},
        {"PANIC", 1, {"Set log level to PANIC"}},
        {"verbose", 4, {"Invalid log level verbose, ignore", "Set log level to INFO"}},
        {"WARNINGXXXX", 4, {"Invalid log level WARNINGXX, ignore", "Set log level to INFO"}},
    };
    for (const Case& c : cases) {
        capture_.Clear();
        Logger::logLevel = 3;
        setenv("PYR_LOG_LEVEL", c.value, 1);
        InitLogging();
        EXPECT_EQ(Logger::logLevel, c.level) << c.value;
        std::vector<std::string> expected = c.notes;
        expected.push_back("Use default syslog");
        EXPECT_EQ(capture_.Lines(), expected) << c.value;
    }
    capture_.Clear();
    unsetenv("PYR_LOG_LEVEL");
    Logger::logLevel = 5;
    InitLogging();
    EXPECT_EQ(Logger::logLevel, 5);
    EXPECT_EQ(capture_.Lines(), std::vector<std::string>({"Use default syslog"}));
}

TEST_F(LoggerTest, SyslogMethodEnvironment) {
    const std::string invalid =
        "Invalid UDP port provided in PYR_SYSLOG_METHOD environment variable: %s. Using default syslog UDP port";
    struct Case {
        const char* value;
        bool invalidNote;
    } cases[] = {{"514", false}, {"DEVLOG", false}, {"-3", false}, {"udp", true}, {"99999999999", true}, {"", true}};
    for (const Case& c : cases) {
        capture_.Clear();
        setenv("PYR_SYSLOG_METHOD", c.value, 1);
        InitLogging();
        std::vector<std::string> expected;
        if (c.invalidNote) {
            std::string note = invalid;
            note.replace(note.find("%s"), 2, c.value);
            expected.push_back(note);
        }
        expected.push_back("Use default syslog");
        EXPECT_EQ(capture_.Lines(), expected) << c.value;
        if (c.invalidNote) {
            EXPECT_EQ(capture_.Entries()[0].priority, LOG_ERR);
        }
    }
}

TEST_F(LoggerTest, GetLogLevelFromConfig) {
    struct Case {
        const char* content;
        int level;
    } cases[] = {
        {"{\"logLevel\": 5}", 5},   {"{\"logLevel\": \"5\"}", 5}, {"{\"logLevel\": 9}", 9},
        {"{\"logLevel\": -2}", -2}, {"{\"other\": 5}", -1},       {"{\"logLevel\": \"five\"}", -1},
        {"{\"logLevel\": 5", -1},   {"{\"logLevel\": \"\"}", -1},
    };
    for (const Case& c : cases) {
        WriteFile("/etc/quorin/pyr-exporter/config.json", c.content);
        EXPECT_EQ(GetLogLevelFromConfig("pyr-exporter"), c.level) << c.content;
    }
    capture_.Clear();
    EXPECT_EQ(GetLogLevelFromConfig("missing"), -1);
    EXPECT_EQ(GetLogLevelFromConfig(""), -1);
    EXPECT_EQ(capture_.Lines(), std::vector<std::string>({"Failed to get missing config file logLevel value",
                                                          "Failed to get  config file"}));
}

TEST_F(LoggerTest, SigUser1Transitions) {
    struct Case {
        int before;
        int after;
        const char* record;
    } cases[] = {{2, 4, nullptr},
                 {4, 5, "[Core][SigUser1Handler] Changing log level to LVL_VERBOSE"},
                 {5, 4, "[Core][SigUser1Handler] Changing log level to LVL_INFO"},
                 {6, 4, "[Core][SigUser1Handler] Changing log level to LVL_INFO"}};
    for (const Case& c : cases) {
        capture_.Clear();
        Logger::logLevel = c.before;
        HandleSigUser1();
        EXPECT_EQ(Logger::logLevel, c.after);
        std::vector<std::string> expected;
        if (c.record != nullptr) {
            expected.push_back(c.record);
        }
        EXPECT_EQ(capture_.Texts(), expected) << c.before;
    }
}

TEST_F(LoggerTest, RealSigUser1IsHandledOffTheSignalContext) {
    InstallSigUser1Handler();
    Logger::logLevel = 4;
    ASSERT_EQ(raise(SIGUSR1), 0);
    for (int i = 0; i < 500 && Logger::logLevel != 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(Logger::logLevel, 5);
    for (int i = 0; i < 500 && capture_.Entries().empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(capture_.Contains("Changing log level to LVL_VERBOSE"));
    std::signal(SIGUSR1, SIG_DFL);
}

}  // namespace
}  // namespace pyr
