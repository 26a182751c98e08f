// Wire throughput: typed reading and writing of realistic message corpora, beside a full DOM parse of the same
// texts by simdjson as the floor. Each corpus file holds one JSON text per line; files named server_* are read as
// server messages and files named agent_* as agent messages.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tarq/agent_message.hpp"
#include "tarq/inventory.hpp"
#include "tarq/server_message.hpp"
#include "tarq/telemetry.hpp"
#include "tarq/wire/describe.hpp"
#include "tarq/wire/direct.hpp"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> load_corpus(std::string_view prefix) {
    std::vector<std::string> lines;
    for (const auto& entry : fs::directory_iterator(TARQ_CORPUS_DIR)) {
        auto name = entry.path().filename().string();
        if (!name.starts_with(prefix) || entry.path().extension() != ".jsonl") continue;
        std::ifstream in(entry.path());
        std::string line;
        while (std::getline(in, line))
            if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

size_t total_bytes(const std::vector<std::string>& texts) {
    size_t n = 0;
    for (const auto& t : texts) n += t.size();
    return n;
}

template <class Message>
void typed_read(benchmark::State& state, const std::vector<std::string>& texts) {
    for (auto _ : state) {
        for (const auto& text : texts) {
            auto message = Message::deserialize(text);
            if (!message.ok()) {
                state.SkipWithError(message.error().message().c_str());
                return;
            }
            benchmark::DoNotOptimize(message);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes(texts)));
}

template <class Message>
void typed_write(benchmark::State& state, const std::vector<std::string>& texts) {
    std::vector<Message> messages;
    for (const auto& text : texts) {
        auto m = Message::deserialize(text);
        if (!m.ok()) {
            state.SkipWithError(m.error().message().c_str());
            return;
        }
        messages.push_back(std::move(*m));
    }
    std::string out;
    size_t written = 0;
    for (auto _ : state) {
        written = 0;
        for (const auto& m : messages) {
            out.clear();
            (void)m.serialize(out);
            written += out.size();
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * written));
}

// A record read from a whole text straight into the typed value (the reading the agent uses).
template <class Record>
void record_read(benchmark::State& state, const std::vector<std::string>& texts) {
    for (auto _ : state) {
        for (const auto& text : texts) {
            auto record = tarq::wire::read_record_text<Record>(text);
            if (!record.ok()) {
                state.SkipWithError(record.error().message().c_str());
                return;
            }
            benchmark::DoNotOptimize(record);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes(texts)));
}

// The same through the value tree: parsed, then read by its description (the path that gives the error texts).
template <class Record>
void record_tree_read(benchmark::State& state, const std::vector<std::string>& texts) {
    for (auto _ : state) {
        for (const auto& text : texts) {
            auto value = tarq::wire::parse(text);
            if (!value.ok()) {
                state.SkipWithError(value.error().message().c_str());
                return;
            }
            auto record = tarq::wire::Codec<Record>::read(*value);
            if (!record.ok()) {
                state.SkipWithError(record.error().message().c_str());
                return;
            }
            benchmark::DoNotOptimize(record);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes(texts)));
}

template <class Record>
void record_write(benchmark::State& state, const std::vector<std::string>& texts) {
    std::vector<Record> records;
    for (const auto& text : texts) {
        auto value = tarq::wire::parse(text);
        auto record = value.ok() ? tarq::wire::Codec<Record>::read(*value) : tarq::Result<Record>(value.error());
        if (!record.ok()) {
            state.SkipWithError(record.error().message().c_str());
            return;
        }
        records.push_back(std::move(*record));
    }
    std::string out;
    size_t written = 0;
    for (auto _ : state) {
        written = 0;
        for (const auto& r : records) {
            out.clear();
            tarq::wire::Codec<Record>::write(out, r);
            written += out.size();
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * written));
}

void simdjson_dom(benchmark::State& state, const std::vector<std::string>& texts) {
    simdjson::dom::parser parser;
    std::vector<simdjson::padded_string> padded;
    for (const auto& t : texts) padded.emplace_back(t);
    for (auto _ : state) {
        for (const auto& p : padded) {
            auto doc = parser.parse(p);
            if (doc.error()) {
                state.SkipWithError("simdjson parse failed");
                return;
            }
            benchmark::DoNotOptimize(doc);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes(texts)));
}

const std::vector<std::string>& server_corpus() {
    static const auto texts = load_corpus("server_");
    return texts;
}

void BM_ServerRead(benchmark::State& s) { typed_read<tarq::ServerMessage>(s, server_corpus()); }
void BM_ServerWrite(benchmark::State& s) { typed_write<tarq::ServerMessage>(s, server_corpus()); }
void BM_ServerSimdjsonDom(benchmark::State& s) { simdjson_dom(s, server_corpus()); }

BENCHMARK(BM_ServerRead);
BENCHMARK(BM_ServerWrite);
BENCHMARK(BM_ServerSimdjsonDom);

const std::vector<std::string>& agent_corpus() {
    static const auto texts = load_corpus("agent_");
    return texts;
}

void BM_AgentRead(benchmark::State& s) { typed_read<tarq::AgentMessage>(s, agent_corpus()); }
void BM_AgentWrite(benchmark::State& s) { typed_write<tarq::AgentMessage>(s, agent_corpus()); }
void BM_AgentSimdjsonDom(benchmark::State& s) { simdjson_dom(s, agent_corpus()); }

BENCHMARK(BM_AgentRead);
BENCHMARK(BM_AgentWrite);
BENCHMARK(BM_AgentSimdjsonDom);

#define TARQ_RECORD_BENCH(Name, Type, prefix)                                              \
    const std::vector<std::string>& Name##_corpus() {                                      \
        static const auto texts = load_corpus(prefix);                                     \
        return texts;                                                                      \
    }                                                                                      \
    void BM_##Name##Read(benchmark::State& s) { record_read<Type>(s, Name##_corpus()); }   \
    void BM_##Name##TreeRead(benchmark::State& s) { record_tree_read<Type>(s, Name##_corpus()); } \
    void BM_##Name##Write(benchmark::State& s) { record_write<Type>(s, Name##_corpus()); } \
    void BM_##Name##SimdjsonDom(benchmark::State& s) { simdjson_dom(s, Name##_corpus()); } \
    BENCHMARK(BM_##Name##Read);                                                            \
    BENCHMARK(BM_##Name##TreeRead);                                                        \
    BENCHMARK(BM_##Name##Write);                                                           \
    BENCHMARK(BM_##Name##SimdjsonDom)

TARQ_RECORD_BENCH(Hardware, tarq::HardwareSnapshot, "record_hardware");
TARQ_RECORD_BENCH(Software, tarq::SoftwareSnapshot, "record_software");
TARQ_RECORD_BENCH(Telemetry, tarq::Telemetry, "record_telemetry");

}  // namespace

BENCHMARK_MAIN();
