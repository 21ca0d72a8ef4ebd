// Test support: hands JSON texts to python3's json module (an independent reader), each with a Python
// expression over the parsed value `d`. The checks of one test case run in a single python3 process;
// run() returns "" when every text parsed and every expression held, else what python3 said.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

class JsonChecks {
public:
    // dir is the calling test case's own folder.
    explicit JsonChecks(std::string dir) : dir_(std::move(dir)) { std::filesystem::create_directories(dir_); }

    void add(const std::string &name, const std::string &text, const std::string &expr)
    {
        const std::string file = dir_ + "/report" + std::to_string(exprs_.size()) + ".json";
        std::ofstream(file, std::ios::binary) << text;
        files_.push_back(file);
        names_.push_back(name);
        exprs_.push_back(expr);
    }

    std::string run() const
    {
        const std::string py = dir_ + "/check.py";
        const std::string out = dir_ + "/check.out";
        std::ofstream p(py);
        p << "import json, sys\nbad = []\n";
        for (size_t i = 0; i < files_.size(); ++i) {
            p << "try:\n    d = json.load(open(" << quote(files_[i]) << ", 'rb'))\n"
              << "    if not (" << exprs_[i] << "):\n        bad.append(" << quote(names_[i]) << " + ': ' + repr(d))\n"
              << "except Exception as e:\n    bad.append(" << quote(names_[i]) << " + ': ' + repr(e))\n";
        }
        p << "print('\\n'.join(bad))\nsys.exit(1 if bad else 0)\n";
        p.close();
        const int rc = std::system(("python3 '" + py + "' > '" + out + "' 2>&1").c_str());
        if (rc == 0)
            return "";
        std::ifstream in(out);
        std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return said.empty() ? "python3 failed" : said;
    }

private:
    static std::string quote(const std::string &s)
    {
        std::string q = "'";
        for (char c : s)
            q += (c == '\'' || c == '\\') ? std::string("\\") + c : std::string(1, c);
        return q + "'";
    }
    std::string dir_;
    std::vector<std::string> files_, names_, exprs_;
};

// A folder under the test binary's directory named after the running test case.
inline std::string test_dir()
{
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(VM_TEST_BINARY_DIR) + "/" + info->test_suite_name() + "." + info->name();
}
