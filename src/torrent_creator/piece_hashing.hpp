#pragma once
// SHA-1 and the content stream cut into pieces: what both hashing passes and the info
// hash are built from. Private to the creator.

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "torrent_creator/metainfo_builder.hpp"

namespace quillbrook::torrent_creator {

inline constexpr std::size_t kDigestSize = 20;

// SHA-1 from libcrypto. Each piece, and the info dictionary, gets a fresh state.
// Failures of libcrypto and of allocation are thrown.
class Sha1 {
 public:
  Sha1();
  ~Sha1() { EVP_MD_CTX_free(ctx_); }
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;

  void update(const void* data, std::size_t size);
  // Appends the 20-byte digest to `out` and starts over.
  void finish_into(std::string& out);

 private:
  void reset();

  EVP_MD_CTX* ctx_;
};

// The running state of the content stream: the current piece's SHA-1 and room.
class PieceStream {
 public:
  // Pieces run across reads as they run across files.
  void feed(const char* data, std::size_t size);
  // The digests of every piece in order, the last, partial one included.
  std::string finish() &&;

 private:
  Sha1 sha_;
  std::uint64_t room_ = kMetainfoPieceLength;
  std::string digests_;
};

}  // namespace quillbrook::torrent_creator
