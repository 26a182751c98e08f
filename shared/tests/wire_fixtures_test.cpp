// Runs every case of the fixture files through the probe: each line names a type, an input text and either the
// text written back (with the debug text) or the exact error. A case without "ok" or "err" must write back its input.
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

#include "tarq/wire/json.hpp"
#include "testing/wire_probe.hpp"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> fixture_files() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(fs::path(TARQ_SOURCE_DIR) / "shared/tests/fixtures"))
        if (e.path().extension() == ".jsonl") out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class WireFixture : public ::testing::TestWithParam<std::string> {};

TEST_P(WireFixture, EveryCaseReadsWritesAndShowsAsStated) {
    std::ifstream in(fs::path(TARQ_SOURCE_DIR) / "shared/tests/fixtures" / GetParam());
    std::string line;
    int number = 0, cases = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.empty() || line[0] == '#') continue;
        ++cases;
        SCOPED_TRACE(GetParam() + ":" + std::to_string(number));
        auto parsed = tarq::wire::parse(line);
        ASSERT_TRUE(parsed.ok()) << "fixture line is not JSON: " << parsed.error().message();
        const auto* type = parsed->find("type");
        const auto* input = parsed->find("input");
        ASSERT_TRUE(type && type->is_string() && input && input->is_string()) << "fixture needs type and input";
        auto result = tarq::testing::probe(type->as_string(), input->as_string());
        ASSERT_TRUE(result.has_value()) << "unknown type " << type->as_string();
        if (const auto* err = parsed->find("err")) {
            EXPECT_FALSE(result->ok) << "input: " << input->as_string() << "\nwrote: " << result->written;
            EXPECT_EQ(result->error, err->as_string()) << "input: " << input->as_string();
            continue;
        }
        ASSERT_TRUE(result->ok) << "input: " << input->as_string() << "\nerror: " << result->error;
        const auto* ok = parsed->find("ok");
        EXPECT_EQ(result->written, ok ? ok->as_string() : input->as_string());
        if (const auto* debug = parsed->find("debug")) {
            if (debug->is_null()) EXPECT_FALSE(result->debug.has_value());
            else EXPECT_EQ(result->debug.value_or("<none>"), debug->as_string());
        }
    }
    EXPECT_GT(cases, 0) << "empty fixture file";
}

INSTANTIATE_TEST_SUITE_P(Fixtures, WireFixture, ::testing::ValuesIn(fixture_files()),
                         [](const auto& param_info) {
                             std::string name = param_info.param.substr(0, param_info.param.find('.'));
                             for (auto& c : name)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

}  // namespace
