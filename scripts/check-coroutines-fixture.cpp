// The shapes of check-coroutines: every line that g++ 12 miscompiles is marked `expect: <shape>`; every other
// coroutine here is right on g++ 12 and must not be reported. (Parsed only, never compiled.)
#include <array>
#include <memory>
#include <string>
#include <variant>

struct Owning { std::string text; int n; };
struct Trivial { int a; int* b; };
struct WithCtor { std::string text; explicit WithCtor(std::string t) : text(std::move(t)) {} };
struct Outer { Owning inner; };
struct Defaults { std::string text{}; int n = 2; };
struct Request {
    struct Query {};
    struct Start { std::string id; };
    using Kinds = std::variant<Query, Start>;
    Kinds kind;
};
struct Empty {};
struct Holder { Trivial t; Empty e; };

awaitable<int> take(Owning o);
awaitable<int> take_ref(const Owning& o);
awaitable<int> take_trivial(Trivial t);
awaitable<int> take_ctor(WithCtor w);
awaitable<int> take_request(const Request& r);
awaitable<int> take_string(std::string s);
awaitable<int> take_array(std::array<std::string, 2> a);
awaitable<int> take_holder(Holder h);
template <class F> awaitable<int> call(F f);
awaitable<bool> truth();
awaitable<int> number();
int plain(Owning o);

// --- aggregate-temporary --------------------------------------------------------------------------------------
awaitable<int> aggregate_argument() {
    co_return co_await take(Owning{"x", 1});  // expect: aggregate-temporary
}
awaitable<int> aggregate_bound_to_reference() {
    int v = co_await take_ref(Owning{std::string(40, 'x'), 1});  // expect: aggregate-temporary
    co_return v;
}
awaitable<int> designated_and_nested() {
    co_return co_await take_request(Request{Request::Start{"id"}});  // expect: aggregate-temporary
}
awaitable<int> defaults_from_empty_braces() {
    co_return co_await call([] { return 1; }) + co_await take(Owning{});  // expect: aggregate-temporary
}
awaitable<int> std_array_of_strings() {
    co_return co_await take_array(std::array<std::string, 2>{"a", "b"});  // expect: aggregate-temporary
}
awaitable<int> elsewhere_in_the_statement() {
    int v = plain(Owning{"x", 1}) + co_await number();  // expect: aggregate-temporary
    co_return v;
}
awaitable<int> named_aggregate_around_an_await() {
    Outer o{Owning{"x", co_await number()}};  // expect: aggregate-temporary
    co_return o.inner.n;
}
awaitable<int> anonymous_braces() {
    co_return co_await take({"x", 1});  // expect: aggregate-temporary
}
awaitable<int> capture_by_copy(std::string text) {
    co_return co_await call([text] { return (int)text.size(); });  // expect: aggregate-temporary
}
awaitable<int> init_capture() {
    co_return co_await call([s = std::string("x")] { return (int)s.size(); });  // expect: aggregate-temporary
}
awaitable<int> default_copy_capture(std::shared_ptr<int> p) {
    co_return co_await call([=] { return *p; });  // expect: aggregate-temporary
}
awaitable<void> coroutine_lambda_in_place(std::string text) {
    co_await [text]() -> awaitable<void> { co_return; }();  // expect: aggregate-temporary
}
awaitable<void> spawned_lambda(any_io_executor ex, std::shared_ptr<int> p) {
    co_await co_spawn(  // the lambda below is the temporary
        ex, [p]() -> awaitable<void> { co_return; },  // expect: aggregate-temporary
        use_awaitable);
}

// Right:
awaitable<int> constructor_call() { co_return co_await take_ctor(WithCtor("x")); }
awaitable<int> constructor_braces() { co_return co_await take_ctor(WithCtor{"x"}); }
awaitable<int> trivial_aggregate() {
    int n = 0;
    co_return co_await take_trivial(Trivial{1, &n});
}
awaitable<int> trivial_nested_aggregate() { co_return co_await take_holder(Holder{Trivial{1, nullptr}, Empty{}}); }
awaitable<int> string_prvalue() { co_return co_await take_string(std::string(40, 'x')); }
awaitable<int> two_steps() {
    auto op = take(Owning{"x", 1});
    co_return co_await std::move(op);
}
awaitable<int> named_first() {
    Owning o{"x", 1};
    co_return co_await take(std::move(o));
}
awaitable<int> aggregate_in_the_next_statement() {
    int v = co_await number();
    Owning o{"x", v};
    co_return o.n;
}
awaitable<int> aggregate_inside_a_lambda_body() {
    co_return co_await call([] { return plain(Owning{"x", 1}); });
}
awaitable<int> captures_by_reference_pointer_and_scalar(std::string text) {
    int* pointer = nullptr;
    int count = 2;
    auto* state = &count;
    co_return co_await call([&text, pointer, count, state, this] { return count + (int)text.size(); });
}
awaitable<int> no_await_in_the_statement() { co_return plain(Owning{"x", 1}); }
awaitable<int> init_capture_of_an_address(int& n) { co_return co_await call([p = &n] { return *p; }); }

// --- condition-no-locals --------------------------------------------------------------------------------------
awaitable<void> if_without_locals() {
    if (co_await truth()) co_return;  // expect: condition-no-locals
}
awaitable<void> switch_and_while_without_locals(int limit) {
    switch (co_await number()) {  // expect: condition-no-locals
        default: break;
    }
    while (!co_await truth()) {  // expect: condition-no-locals
    }
    do {
    } while (co_await number() < limit);  // expect: condition-no-locals
    for (; co_await truth();) {  // expect: condition-no-locals
    }
}
auto lambda_coroutine_without_locals = []() -> awaitable<void> {
    if (co_await truth()) co_return;  // expect: condition-no-locals
};

// Right:
awaitable<void> if_with_a_local() {
    int tries = 0;
    if (co_await truth()) ++tries;
}
awaitable<void> local_declared_later() {
    if (co_await truth()) co_return;
    std::string later;
}
awaitable<void> condition_declaration() {
    if (bool ok = co_await truth()) co_return;
}
awaitable<void> awaited_into_a_local() {
    bool ok = co_await truth();
    if (ok) co_return;
}
awaitable<void> a_lambda_counts_as_a_declaration() {
    co_await call([] { return 0; });
    if (co_await truth()) co_return;
}
awaitable<void> for_with_its_variable() {
    for (int i = 0; co_await truth(); ++i) break;
}

// --- conditional-await ----------------------------------------------------------------------------------------
awaitable<int> await_in_a_conditional(bool b) {
    int v = b ? co_await number() : 0;  // expect: conditional-await
    co_return v;
}

// Right: declarations in conditions, co_return while a guard lives.
awaitable<int> declarations_in_conditions(std::variant<int, std::string> k, std::weak_ptr<int> weak) {
    if (auto* s = std::get_if<std::string>(&k)) {
        co_await number();
        co_return (int)s->size();
    }
    if (auto locked = weak.lock()) co_return *locked;
    while (auto n = co_await number()) {
        if (n > 3) break;
    }
    co_return 0;
}
awaitable<int> co_return_under_guard(AsyncSemaphore& mutex, std::mutex& plain) {
    auto guard = co_await mutex.acquire();
    std::lock_guard lock(plain);
    co_return 5;
}

// --- spawned-reference ----------------------------------------------------------------------------------------
awaitable<void> serve_by_reference(const std::string& name, int n);
awaitable<void> serve_by_value(std::string name, std::shared_ptr<Owning> state, int n);
awaitable<void> serve_with_default(std::shared_ptr<Owning> state, Clock& clock = steady());
awaitable<void> serve_by_rvalue(std::string&& name);
awaitable<void> serve_with_a_callback(std::function<void(const std::string&)> done);
struct Session {
    awaitable<void> member_by_reference(Owning& o);
    void start(executor ex);
};

void spawns(executor ex, std::string name, std::shared_ptr<Owning> state) {
    co_spawn(ex, serve_by_reference(name, 1), detached);  // expect: spawned-reference
    runtime::spawn_detached(ex, "named", serve_by_reference(name, 2));  // expect: spawned-reference
    auto task = serve_by_rvalue(std::move(name));
    runtime::spawn_detached(ex, "made first", std::move(task));  // expect: spawned-reference
    asio::co_spawn(ex, serve_with_default(state), detached);  // expect: spawned-reference
    co_spawn(ex, session->member_by_reference(*state), detached);  // expect: spawned-reference
    // Right: parameters by value, a callback whose own parameter is a reference.
    co_spawn(ex, serve_by_value(name, state, 3), detached);
    runtime::spawn_detached(ex, "callback", serve_with_a_callback([](const std::string&) {}));
    auto owned = serve_by_value(name, state, 4);
    runtime::spawn_detached(ex, "owned", std::move(owned));
}
awaitable<void> spawned_and_awaited(executor ex, std::string name) {
    // Right: the caller awaits it.
    co_await co_spawn(ex, serve_by_reference(name, 5), use_awaitable);
    auto spawned = co_spawn(ex, serve_by_reference(name, 6), as_tuple(use_awaitable));
    co_await std::move(spawned);
}
void run_here(std::string name) {
    // Right: an io_context of this function, run to its end here.
    boost::asio::io_context io;
    co_spawn(io, serve_by_reference(name, 7), detached);
    io.run();
}
void run_elsewhere(boost::asio::io_context& io, std::string name) {
    co_spawn(io, serve_by_reference(name, 8), detached);  // expect: spawned-reference
}
