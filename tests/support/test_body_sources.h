// Body sources for the transport tests: a fixed text given in pieces of set sizes, with an
// announced size that may lie, or endless; each records whether it was abandoned.
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "http/http_message.h"

namespace luma::test {

class PiecesSource : public BodySource {
 public:
  // `text` in pieces of `piece` bytes (capped by the transport's max); `announced` the size
  // told ahead (nullopt: unknown); `endless`: the text is given again and again, never End.
  PiecesSource(std::string text, size_t piece, std::optional<size_t> announced, bool endless = false)
      : text_(std::move(text)), piece_(piece), announced_(announced), endless_(endless) {}
  static std::shared_ptr<PiecesSource> exact(std::string text, size_t piece) {
    const size_t size = text.size();
    return std::make_shared<PiecesSource>(std::move(text), piece, size);
  }

  std::optional<size_t> size() const override { return announced_; }
  Pull pull(std::string& out, size_t max, std::function<void()>) override {
    ++pulls;
    if (endless_ && at_ == text_.size()) at_ = 0;
    const size_t take = std::min({piece_, max, text_.size() - at_});
    out.append(text_, at_, take);
    at_ += take;
    return at_ == text_.size() && !endless_ ? Pull::End : Pull::Ready;
  }
  void abandon() override { abandoned = true; }

  std::atomic<int> pulls{0};
  std::atomic<bool> abandoned{false};

 private:
  std::string text_;
  size_t piece_;
  std::optional<size_t> announced_;
  bool endless_;
  size_t at_ = 0;
};

// Bytes 0..255 over and over, so that framing or offset faults show.
inline std::string patternText(size_t size) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return text;
}

}  // namespace luma::test
