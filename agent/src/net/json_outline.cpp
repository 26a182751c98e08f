#include "net/json_outline.hpp"

#include <cstring>

namespace tarq::ws {

void JsonOutline::keep(std::string_view bytes) {
    if (given_up_ || bytes.empty()) return;
    if (out_.size() + bytes.size() > kMaxOutlineBytes) {
        given_up_ = true;
        out_ = std::string();
        return;
    }
    out_.append(bytes);
}

void JsonOutline::feed(std::string_view piece) {
    size_t at = 0;
    while (at < piece.size()) {
        if (!in_string_) {
            // Outside strings everything is kept up to the next string's opening quote.
            const void* q = std::memchr(piece.data() + at, '"', piece.size() - at);
            const size_t end = q ? static_cast<size_t>(static_cast<const char*>(q) - piece.data()) + 1 : piece.size();
            keep(piece.substr(at, end - at));
            at = end;
            if (q) {
                in_string_ = true;
                escaped_ = false;
                cutting_ = false;
                string_start_ = out_.size();
                string_length_ = 0;
                string_at_ = fed_ + at;
                string_escaped_ = false;
            }
            continue;
        }
        // Inside a string: up to its closing quote, an escaped quote not counting.
        size_t end = at;
        while (end < piece.size()) {
            const char c = piece[end];
            if (escaped_) {
                escaped_ = false;
            } else if (c == '\\') {
                escaped_ = true;
                string_escaped_ = true;
            } else if (c == '"') {
                break;
            }
            ++end;
        }
        const std::string_view content = piece.substr(at, end - at);
        string_length_ += content.size();
        if (!cutting_ && string_length_ > kOutlineStringBytes) {
            // Too long to keep: what was kept of it goes, the rest is only counted.
            cutting_ = true;
            if (!given_up_) out_.resize(string_start_);
        }
        if (!cutting_) keep(content);
        at = end;
        if (end < piece.size()) {
            if (cutting_) ++cuts_;
            if (cutting_ && string_length_ > longest_cut_) {
                longest_cut_ = string_length_;
                longest_cut_at_ = string_at_;
                longest_cut_escaped_ = string_escaped_;
            }
            in_string_ = false;
            keep("\"");
            ++at;
        }
    }
    fed_ += piece.size();
}

}  // namespace tarq::ws
