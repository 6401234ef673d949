// What every vkm command shares, tried as a user would: usage errors, options
// after the subcommand, results on stdout and messages on stderr, a failed
// write to stdout, and ports that cannot be opened saying why.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/run_program.h"

namespace {

const std::string kVkm = std::string(VKM_BINARY_DIR) + "/cli/vkm";

vkm::test::ProgramRun Vkm(std::vector<std::string> args, const vkm::test::RunOptions& o = {}) {
    args.insert(args.begin(), kVkm);
    return vkm::test::RunProgram(args, o);
}

class CliConventions : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(kVkm)) GTEST_SKIP() << "vkm is not built";
    }
};

}  // namespace

TEST_F(CliConventions, UsageErrorsExit64WithHelpOnStderr) {
    struct Case {
        std::vector<std::string> args;
        std::string said;  // on stderr
    } cases[] = {
        {{}, "Subcommands:"},
        {{"--port", "", "detect"}, "--port needs a path"},
        {{"detect", "--port", ""}, "--port needs a path"},
        {{"detect", "--no-such-option"}, "no-such-option"},
        {{"package", "pack", "x.img", "-o", "y.bn", "--identity", "XYZ"}, "16 hexadecimal digits"},
        {{"messages", "--lang", "7"}, "--lang"},
    };
    for (const auto& c : cases) {
        auto r = Vkm(c.args);
        EXPECT_EQ(r.status, 64) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    }
}

TEST_F(CliConventions, OptionsMayFollowTheSubcommand) {
    // Both orders give the same result; the port is one nothing answers on.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--port", "/dev/null", "detect", "--json"},
          std::vector<std::string>{"detect", "--port", "/dev/null", "--json"},
          std::vector<std::string>{"detect", "--json", "--port", "/dev/null"}}) {
        auto r = Vkm(args);
        EXPECT_EQ(r.status, 1) << r.err;
        auto j = nlohmann::json::parse(r.out);
        EXPECT_FALSE(j["connected"]);
        EXPECT_EQ(j["problem"], "no port could be opened");
    }
}

TEST_F(CliConventions, PortsThatCannotBeOpenedSayWhy) {
    // Results on stdout, the catalogue's text and the system's reason on
    // stderr: each case is told apart from a silent cartridge.
    vkm::test::TempDir dir;
    struct Case {
        std::string port;
        std::string reason;
    } cases[] = {
        {"/dev/null", "Cannot setup comm buffer (not a serial line: Inappropriate ioctl for device)"},
        {dir.path().string(), "Error opening serial port (Is a directory)"},
        {dir.file("missing"), "Error opening serial port (No such file or directory)"},
        {dir.write("plain-file", std::string("x")), "(not a serial line: Inappropriate ioctl for device)"},
    };
    for (const auto& c : cases) {
        auto r = Vkm({"detect", "--port", c.port});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "Device not EXIST\n");
        EXPECT_NE(r.err.find("vkm: " + c.port + ": "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    }
}

TEST_F(CliConventions, AFailedWriteToStdoutExits74) {
    vkm::test::RunOptions full;
    full.stdoutPath = "/dev/full";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"messages"}, std::vector<std::string>{"--help"},
          std::vector<std::string>{"ports"}, std::vector<std::string>{"detect", "--port", "/dev/null", "--json"}}) {
        auto r = Vkm(args, full);
        EXPECT_EQ(r.status, 74) << args[0];
        EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    }
    // The same commands with a working stdout.
    auto ok = Vkm({"messages"});
    EXPECT_EQ(ok.status, 0);
    EXPECT_TRUE(ok.err.empty()) << ok.err;
    EXPECT_EQ(ok.out.substr(0, 23), "0\tVelkora File Manager\n");
}
