// Drives the staged ovvoice program the way a shell or the application starts it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace {

// code is the program's exit code, or -1 when the shell did not exit normally; err holds the whole
// of stderr.
struct run_result {
    int code;
    std::string err;
};

// Stdin comes from /dev/null, so a program that starts reading requests meets end of input at once
// and cannot hang the test. The random suffix keeps runs at the same time from sharing an error
// file.
run_result run_ovvoice(const std::string & args) {
    std::random_device rd;
    const auto err_path = std::filesystem::temp_directory_path() / ("ovab-ovvoice-err-" + std::to_string(rd()));
    const std::string cmd = std::string(OV_STAGE_DIR) + "/libexec/orvane-studio/ovvoice " + args + " </dev/null 2>" +
                            err_path.string();
    const int rc = std::system(cmd.c_str());
    std::ifstream f(err_path);
    std::stringstream ss;
    ss << f.rdbuf();
    std::filesystem::remove(err_path);
    // std::system returns a wait status, so the exit code has to be unpacked before it can be
    // compared.
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, ss.str()};
}

TEST(OvvoiceProgram, ExitCodesOfTheCommandLine) {
    auto r = run_ovvoice("--help");
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.err.find("usage: "), std::string::npos);

    r = run_ovvoice("--serve --threads 2");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("error: --model is required"), std::string::npos);
    EXPECT_NE(r.err.find("--help` for the full list of options.\n"), std::string::npos);

    // The number parser must use up the whole argument: reading 4 and dropping the x would start
    // with a value nobody asked for.
    r = run_ovvoice("--threads 4x");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("(trailing garbage)"), std::string::npos);
}

}  // namespace
