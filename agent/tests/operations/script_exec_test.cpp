// Script runs: the file and interpreter rules, and `run_script` through the built agent and a loopback server.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "daemon_fixture.hpp"
#include "operations/script_exec.hpp"
#include "tarq/server_message.hpp"
#include "testing/poll_until.hpp"
#include "testing/scoped_env.hpp"

namespace tarq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DaemonFixture;
using testing::WsFrame;
using testing::WsPeer;
using testing::WsServer;

// Letters, digits, underscore and hyphen survive, and the rest is dropped rather than replaced:
// "job 7/\xc3\xa9" loses its space, its slash and both bytes of the accented letter, which leaves
// "job7".
TEST(ScriptFile, NamesKeepOnlyPlainCharacters) {
    EXPECT_EQ(script_exec::sanitize_script_id("job 7/\xc3\xa9"), "job7");
    EXPECT_EQ(script_exec::sanitize_script_id("a_b-C9"), "a_b-C9");
    EXPECT_EQ(script_exec::script_path("/d", "job 7/\xc3\xa9", "sh"), fs::path("/d/tarq-script-job7.sh"));
    // An id with no usable character is not refused. "///" shrinks to nothing, and the fixed
    // prefix and the extension still make a file name.
    EXPECT_EQ(script_exec::script_path("/d", "///", "ps1"), fs::path("/d/tarq-script-.ps1"));
}

TEST(ScriptFile, InterpreterTableAndPrivateFiles) {
    testing::Sandbox sandbox;
    // Script folders are created under TMPDIR, so pointing it at the sandbox lets the test check
    // their parent and count what is left over. The variable belongs to the whole process, hence
    // the reset at the end.
    tarq::testing::set_env("TMPDIR", sandbox.dir().c_str());
    struct Case {
        std::string interpreter, program, extension;
        mode_t mode;
        size_t args;
    };
    // Interpreter names match in any case. Only PowerShell and sh get a program of their own here;
    // "zsh", the empty name and even "pwsh" fall back to bash. Shell scripts get one argument, the
    // path, and mode 0700; PowerShell gets three flags before the path and a file without the
    // execute bit.
    const Case cases[] = {{"PowerShell", "pwsh", "ps1", 0600, 4}, {"SH", "sh", "sh", 0700, 1},
                          {"bash", "bash", "sh", 0700, 1},       {"pwsh", "bash", "sh", 0700, 1},
                          {"zsh", "bash", "sh", 0700, 1},        {"", "bash", "sh", 0700, 1}};
    for (const auto& c : cases) {
        auto prepared = script_exec::prepare_script_file("step-1", c.interpreter, "echo hi\n");
        ASSERT_TRUE(prepared.ok()) << c.interpreter << ": " << prepared.error().chain_text();
        EXPECT_EQ(prepared->command.program, c.program) << c.interpreter;
        EXPECT_EQ(prepared->path.filename(), "tarq-script-step-1." + c.extension) << c.interpreter;
        ASSERT_EQ(prepared->command.args.size(), c.args) << c.interpreter;
        // The path has to come last, after any flags, whichever interpreter was picked.
        EXPECT_EQ(prepared->command.args.back(), prepared->path.string());
        if (c.args == 4) {
            EXPECT_EQ(prepared->command.args[0] + prepared->command.args[1] + prepared->command.args[2],
                      "-NoProfile-NonInteractive-File");
        }
        EXPECT_EQ(testing::read_file(prepared->path), "echo hi\n");
        struct stat file{}, dir{};
        // lstat looks at the entry itself, so a symbolic link could not pass by borrowing the mode
        // of its target.
        ASSERT_EQ(::lstat(prepared->path.c_str(), &file), 0);
        ASSERT_EQ(::lstat(prepared->dir.c_str(), &dir), 0);
        // The mask drops the file type bits and keeps the permissions along with setuid, setgid
        // and sticky, so a stray special bit fails the comparison too.
        EXPECT_EQ(file.st_mode & 07777, c.mode) << c.interpreter;
        EXPECT_EQ(dir.st_mode & 07777, 0700u);
        EXPECT_EQ(prepared->dir.parent_path(), sandbox.dir());
        script_exec::remove_script(*prepared);
        // Removal takes the private folder as well as the script in it.
        EXPECT_FALSE(fs::exists(prepared->dir));
    }

    // Two runs of one step id at once get two files; "cmd" writes nothing.
    auto a = script_exec::prepare_script_file("same", "sh", "a");
    // The first "same" is still on disk here. The file name depends only on the id and the
    // extension, so it is the folder that must differ for the two runs not to overwrite each
    // other.
    auto b = script_exec::prepare_script_file("same", "sh", "b");
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(a->path, b->path);
    EXPECT_EQ(testing::read_file(a->path), "a");
    EXPECT_EQ(testing::read_file(b->path), "b");
    script_exec::remove_script(*a);
    script_exec::remove_script(*b);
    auto cmd = script_exec::prepare_script_file("x", "CmD", "dir");
    ASSERT_FALSE(cmd.ok());
    EXPECT_EQ(cmd.error().chain_text(), "interpreter not found: cmd is Windows-only");
    EXPECT_TRUE(fs::is_empty(sandbox.dir() / "tools"));
    // The folders carry the same prefix as the files, so this count covers the removed runs as
    // well as the refused "cmd". Zero means that none of them left a folder.
    size_t entries = 0;
    for (const auto& e : fs::directory_iterator(sandbox.dir()))
        entries += e.path().filename().string().starts_with("tarq-script-");
    EXPECT_EQ(entries, 0u);
    tarq::testing::set_env("TMPDIR", nullptr);
}

// Everything one run sent, in arrival order, up to its result.
struct ScriptRun {
    std::vector<WsFrame> outputs;
    // Stays empty when the wait ran out before a result came, so tests assert it before they read
    // the result.
    std::optional<WsFrame> result;
    // Joins the chunks of one stream in arrival order, so a test can compare the text without
    // knowing where the agent split it.
    std::string text(const std::string& stream) const {
        std::string out;
        for (const auto& f : outputs) {
            auto v = testing::frame_json(f);
            if (v.find("stream")->as_string() == stream) out += v.find("chunk")->as_string();
        }
        return out;
    }
    std::vector<uint64_t> seqs(const std::string& stream) const {
        std::vector<uint64_t> out;
        for (const auto& f : outputs) {
            auto v = testing::frame_json(f);
            if (v.find("stream")->as_string() == stream) out.push_back(v.find("seq")->as_u64());
        }
        return out;
    }
    // Gives a default value when there is no result, instead of dereferencing an empty optional.
    wire::Value result_json() const { return result ? testing::frame_json(*result) : wire::Value(); }
};

class ScriptRunTest : public DaemonFixture {
protected:
    void SetUp() override {
        DaemonFixture::SetUp();
        peer = connect_agent(server);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use the
        // peer without checking it again.
        ASSERT_TRUE(peer);
    }

    void run_script(const std::string& step_id, const std::string& interpreter, const std::string& script,
                    uint32_t timeout_secs, bool detached = false) {
        // Sending does not wait for the run, so a test can start several scripts first and collect
        // each by its step id later.
        ServerMessage m{ServerMessage::RunScript{step_id, interpreter, script, timeout_secs, false, detached}};
        peer->send_text(m.to_json());
    }

    // The run's frames, once its result has arrived (or whatever came before the time-out).
    ScriptRun collect(const std::string& step_id, std::chrono::milliseconds timeout) {
        ScriptRun run;
        testing::poll_until([&] {
            // Every poll goes through the frames from the start, so the run is built anew; keeping
            // the chunks of the previous round would count them twice.
            run = ScriptRun{};
            for (auto& frame : peer->frames()) {
                auto type = frame.type();
                // Other kinds of message are passed over before step_id is looked up, because they
                // need not have that member.
                if (type != "script_output" && type != "script_result") continue;
                if (testing::frame_json(frame).find("step_id")->as_string() != step_id) continue;
                if (type == "script_result") {
                    run.result = std::move(frame);
                    // Stopping at the result means that output arriving after it is left out. A
                    // test that finds the full text in outputs has therefore also shown that the
                    // text came before the result.
                    break;
                }
                run.outputs.push_back(std::move(frame));
            }
            return run.result.has_value();
        }, timeout);
        return run;
    }

    size_t script_dirs_left() const {
        size_t n = 0;
        for (const auto& e : fs::directory_iterator(tmp_dir())) n += e.path().filename().string().starts_with("tarq-script-");
        return n;
    }

    WsServer server;
    std::shared_ptr<WsPeer> peer;
};

// Standard output and standard error are separate pipes with no order between them. The 0.1 s
// sleeps keep the writes apart, so that the order of arrival can be checked at all.
TEST_F(ScriptRunTest, BothStreamsArriveInOrderBeforeTheExitCode) {
    run_script("order-1", "bash",
               "echo out1\nsleep 0.1\necho err1 >&2\nsleep 0.1\necho out2\nsleep 0.1\necho err2 >&2\nexit 3\n", 10);
    auto run = collect("order-1", 10s);
    ASSERT_TRUE(run.result) << agent->output();
    EXPECT_EQ(run.text("stdout"), "out1\nout2\n");
    EXPECT_EQ(run.text("stderr"), "err1\nerr2\n");
    std::string order;
    for (const auto& f : run.outputs) order += testing::frame_json(f).find("chunk")->as_string();
    EXPECT_EQ(order, "out1\nerr1\nout2\nerr2\n");
    // Each stream counts its own chunks from 0, so the numbers order chunks within a stream but
    // not across the two.
    EXPECT_EQ(run.seqs("stdout"), (std::vector<uint64_t>{0, 1}));
    EXPECT_EQ(run.seqs("stderr"), (std::vector<uint64_t>{0, 1}));
    auto result = run.result_json();
    EXPECT_EQ(result.find("exit_code")->as_u64(), 3u);
    EXPECT_FALSE(result.find("timed_out")->as_bool());
    EXPECT_TRUE(result.find("error")->is_null());
    // Three sleeps of 0.1 s give the lower bound of 300 ms.
    EXPECT_GE(result.find("duration_ms")->as_u64(), 300u);
    // The exact member order of both kinds, with neither device_id nor envelope.
    EXPECT_TRUE(run.outputs[0].data.starts_with(R"({"type":"script_output","step_id":"order-1","stream":"stdout","chunk":"out1\n","seq":0})"))
        << run.outputs[0].data;
    EXPECT_TRUE(run.result->data.starts_with(R"({"type":"script_result","step_id":"order-1","exit_code":3,"timed_out":false,"error":null,"duration_ms":)"))
        << run.result->data;
    EXPECT_EQ(script_dirs_left(), 0u);
    EXPECT_NE(agent->output().find("executing script step"), std::string::npos);
}

// All three runs are sent before the first is collected, so they may overlap, and collect has to
// tell their frames apart by step id.
TEST_F(ScriptRunTest, LargeOutputSilenceAndSignals) {
    run_script("big", "sh", "head -c 20000 /dev/zero | tr '\\0' x\n", 10);
    run_script("quiet", "bash", "true\n", 10);
    run_script("killed", "bash", "kill -9 $$\n", 10);
    auto big = collect("big", 10s);
    ASSERT_TRUE(big.result);
    EXPECT_EQ(big.text("stdout"), std::string(20000, 'x'));
    EXPECT_GE(big.outputs.size(), 3u);
    for (size_t i = 0; i < big.outputs.size(); ++i) {
        auto v = testing::frame_json(big.outputs[i]);
        EXPECT_LE(v.find("chunk")->as_string().size(), script_exec::kReadBufferBytes);
        // Only standard output is written, so the position in outputs must equal seq; a gap, a
        // repeat or a swap would show here.
        EXPECT_EQ(v.find("seq")->as_u64(), i);
    }
    auto quiet = collect("quiet", 10s);
    ASSERT_TRUE(quiet.result);
    // A silent script sends no output message at all, not one with an empty chunk.
    EXPECT_TRUE(quiet.outputs.empty());
    EXPECT_EQ(quiet.result_json().find("exit_code")->as_u64(), 0u);
    auto killed = collect("killed", 10s);
    ASSERT_TRUE(killed.result);
    // A process ended by a signal has no exit code, so the member is null rather than a made-up
    // number. The error is null as well, since the agent itself ran the script without trouble.
    EXPECT_TRUE(killed.result_json().find("exit_code")->is_null());
    EXPECT_TRUE(killed.result_json().find("error")->is_null());
}

TEST_F(ScriptRunTest, TimeLimitEndsTheWholeProcessGroup) {
    // The interpreter and a background child of it both hold the output pipes.
    const auto pid_file = tmp_dir() / "child.pid";
    run_script("slow", "bash", "echo started\nsleep 30 &\necho $! > " + pid_file.string() + "\nsleep 30\n", 0);
    auto started = std::chrono::steady_clock::now();
    auto run = collect("slow", 10s);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(run.result) << agent->output();
    EXPECT_EQ(run.text("stdout"), "started\n");
    auto result = run.result_json();
    // 124 is also what the timeout command returns when its limit is reached; timed_out and the
    // error text say the same thing separately.
    EXPECT_EQ(result.find("exit_code")->as_u64(), 124u);
    EXPECT_TRUE(result.find("timed_out")->as_bool());
    EXPECT_EQ(result.find("error")->as_string(), "script timed out");
    // timeout_secs 0 allows one second; the left-behind child does not hold the result up.
    EXPECT_GE(result.find("duration_ms")->as_u64(), 1000u);
    // Both sleeps last 30 s, so a result within 8 s cannot have waited for either of them to end.
    EXPECT_LT(took, 8s);
    pid_t child = std::stoi(testing::read_file(pid_file));
    // A non-interactive bash keeps background jobs in its own process group, so ending the group
    // must reach this child too, not just the interpreter.
    EXPECT_TRUE(testing::wait_process_gone(child, 2s));
    EXPECT_EQ(script_dirs_left(), 0u);
}

// setsid gives the sleep a session and group of its own while it still inherits the pipe, so
// without a bound the reader would see no end of file for 30 s.
TEST_F(ScriptRunTest, AnEscapedChildHoldingThePipeIsNotWaitedFor) {
    // A process that left the script's process group keeps standard output open after the script has exited.
    run_script("escaped", "bash", "echo bye\nsetsid sleep 30 &\nexit 0\n", 1);
    auto started = std::chrono::steady_clock::now();
    auto run = collect("escaped", 10s);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(run.result) << agent->output();
    EXPECT_EQ(run.text("stdout"), "bye\n");
    auto result = run.result_json();
    // The script itself ended in time, so its own code is reported and the run does not count as
    // timed out, even though the wait for the pipe used up the limit.
    EXPECT_EQ(result.find("exit_code")->as_u64(), 0u);
    EXPECT_FALSE(result.find("timed_out")->as_bool());
    // The rest of the time limit, then the reader grace.
    EXPECT_GE(took, 900ms);
    // The limit of 1 s plus the grace is the expected time; the further 6 s are slack for a slow
    // machine.
    EXPECT_LT(took, 1s + script_exec::kReaderGrace + 6s);
    EXPECT_EQ(script_dirs_left(), 0u);
}

TEST_F(ScriptRunTest, MissingAndWindowsOnlyInterpreters) {
    run_script("ps", "PowerShell", "Write-Output hi\n", 10);
    auto ps = collect("ps", 10s);
    ASSERT_TRUE(ps.result);
    auto result = ps.result_json();
    // 127 follows the shell's convention for a command that was not found. The script file was
    // already prepared when the start failed, so the folder check below covers the clean-up on
    // this path.
    EXPECT_EQ(result.find("exit_code")->as_u64(), 127u);
    EXPECT_EQ(result.find("error")->as_string(), "spawning interpreter: No such file or directory (os error 2)");
    EXPECT_TRUE(ps.outputs.empty());
    EXPECT_EQ(script_dirs_left(), 0u);

    run_script("win", "CMD", "dir\n", 10);
    auto win = collect("win", 10s);
    ASSERT_TRUE(win.result);
    // "cmd" fails earlier, while the file is being prepared, so it gets 1 and another error prefix
    // than an interpreter that could not be started.
    EXPECT_EQ(win.result_json().find("exit_code")->as_u64(), 1u);
    EXPECT_EQ(win.result_json().find("error")->as_string(),
              "preparing script: interpreter not found: cmd is Windows-only");
    EXPECT_EQ(script_dirs_left(), 0u);
}

TEST_F(ScriptRunTest, DetachedRunReportsAtOnceAndLeavesNoZombie) {
    const auto marker = tmp_dir() / "detached.done";
    run_script("bg", "bash", "sleep 1\ntouch " + marker.string() + "\nexit 5\n", 0, true);
    auto run = collect("bg", 10s);
    ASSERT_TRUE(run.result) << agent->output();
    auto result = run.result_json();
    // The 0 only says that the script was started. Its real code, 5, comes later and is not part
    // of this result.
    EXPECT_EQ(result.find("exit_code")->as_u64(), 0u);
    EXPECT_TRUE(result.find("error")->is_null());
    // The script sleeps for 1 s before anything else, so a shorter duration shows that the result
    // did not wait for it.
    EXPECT_LT(result.find("duration_ms")->as_u64(), 1000u);
    EXPECT_FALSE(fs::exists(marker));
    // The script file stays for its interpreter while it runs.
    EXPECT_EQ(script_dirs_left(), 1u);
    testing::poll_until([&] { return fs::exists(marker); }, 5s, 10ms);
    ASSERT_TRUE(fs::exists(marker));
    // The ended interpreter is reaped, and its folder goes with it.
    bool zombie = true;
    testing::poll_until(
        [&] {
            // Each round starts from false and looks at all current children, so a zombie seen in
            // an earlier round and reaped since does not count.
            zombie = false;
            for (auto [pid, state] : testing::children_of(agent->pid())) zombie = zombie || state == 'Z';
            return !zombie;
        },
        5s, 10ms);
    EXPECT_FALSE(zombie);
    // The folder may go slightly after the process is reaped, so its removal is polled for instead
    // of checked once.
    testing::poll_until([&] { return script_dirs_left() == 0; }, 5s, 10ms);
    EXPECT_EQ(script_dirs_left(), 0u);

    run_script("bg-fail", "cmd", "dir\n", 0, true);
    auto failed = collect("bg-fail", 10s);
    ASSERT_TRUE(failed.result);
    EXPECT_EQ(failed.result_json().find("exit_code")->as_u64(), 1u);
    // A detached run reports the same refusal under a prefix of its own, "spawning detached
    // script" instead of "preparing script".
    EXPECT_EQ(failed.result_json().find("error")->as_string(),
              "spawning detached script: interpreter not found: cmd is Windows-only");
}

TEST_F(ScriptRunTest, DetachedScriptsLeaveNoFolderBehind) {
    // Each script (with a secret in it) runs detached, ends on its own, and its folder goes once it is reaped.
    for (int i = 0; i < 5; ++i)
        run_script("bg-" + std::to_string(i), "bash", "SECRET=hunter2\nexit " + std::to_string(i) + "\n", 0, true);
    // The scripts exit with 0 to 4, yet each result has a null error, and the folders must go
    // whether the script succeeded or not.
    for (int i = 0; i < 5; ++i) {
        auto run = collect("bg-" + std::to_string(i), 10s);
        ASSERT_TRUE(run.result) << agent->output();
        EXPECT_TRUE(run.result_json().find("error")->is_null());
    }
    testing::poll_until([&] { return script_dirs_left() == 0; }, 5s, 10ms);
    EXPECT_EQ(script_dirs_left(), 0u);
    // Counting folders finds only names with the known prefix. Reading every regular file under
    // the temporary folder would also reveal script text that ended up somewhere else.
    for (const auto& e : fs::recursive_directory_iterator(tmp_dir())) {
        if (!e.is_regular_file()) continue;
        EXPECT_EQ(testing::read_file(e.path()).find("hunter2"), std::string::npos) << e.path();
    }
}

}  // namespace
}  // namespace tarq
