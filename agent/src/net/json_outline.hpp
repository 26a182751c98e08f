// The outline of a JSON text too long to keep: the text as it is, but every string longer than a bound emptied.
// A message that passes the connection's limit is read through and dropped, and its outline is what is kept, so the
// session can still tell what it was and whom to answer (a single-message upload's name and session) while its
// bulk (the file's base64) never stays in memory. It is fed piece by piece as the message arrives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarq::ws {

// Strings longer than this are emptied in an outline; the whole outline is given up past kMaxOutlineBytes.
inline constexpr size_t kOutlineStringBytes = 64u << 10;
inline constexpr size_t kMaxOutlineBytes = 1u << 20;

class JsonOutline {
public:
    // Takes the next piece of the text.
    void feed(std::string_view piece);
    // The outline so far; empty once it has passed kMaxOutlineBytes (too many short values to keep even this).
    const std::string& text() const { return given_up_ ? empty_ : out_; }
    bool given_up() const { return given_up_; }
    // The length of the longest string emptied, counted as it stood in the text (escapes included); where its
    // content began in the text fed; whether it held an escape; and how many strings were emptied.
    uint64_t longest_cut() const { return longest_cut_; }
    uint64_t longest_cut_at() const { return longest_cut_at_; }
    bool longest_cut_escaped() const { return longest_cut_escaped_; }
    size_t cuts() const { return cuts_; }

private:
    void keep(std::string_view bytes);

    std::string out_;
    const std::string empty_;
    bool in_string_ = false, escaped_ = false, cutting_ = false, given_up_ = false;
    size_t string_start_ = 0;    // where the current string's content begins in `out_`
    uint64_t string_length_ = 0;  // the current string's content so far
    uint64_t longest_cut_ = 0;
    uint64_t fed_ = 0;          // the text fed before the current piece
    uint64_t string_at_ = 0;    // where the current string's content began in the text fed
    bool string_escaped_ = false;
    uint64_t longest_cut_at_ = 0;
    bool longest_cut_escaped_ = false;
    size_t cuts_ = 0;
};

}  // namespace tarq::ws
