#pragma once
// An embedded-asset table built in a test: each file brotli-compressed as the build
// does, or raw bytes to stand for a broken entry. The bytes live as long as the table.

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "shell/assets.hpp"

namespace quillbrook::testing {

class AssetTable {
 public:
  void add(std::string_view path, std::string_view content) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(content.size()) + 16);
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, content.size(),
                                      reinterpret_cast<const std::uint8_t*>(content.data()), &size,
                                      out.data()));
    out.resize(size);
    add_raw(path, std::move(out));
  }
  void add_raw(std::string_view path, std::vector<std::uint8_t> bytes) {
    paths_.emplace_back(path);
    data_.push_back(std::move(bytes));
    assets.entries.push_back({paths_.back(), data_.back()});
  }

  shell::EmbeddedAssets assets;

 private:
  std::deque<std::string> paths_;
  std::deque<std::vector<std::uint8_t>> data_;
};

}  // namespace quillbrook::testing
