/*
 * Wraps libcrypto's EVP SHA-1 in a reusable state, and cuts a byte stream into pieces of
 * kMetainfoPieceLength, appending each piece's digest to one string in piece order.
 */
#include "torrent_creator/piece_hashing.hpp"

#include <algorithm>
#include <new>
#include <stdexcept>

namespace quillbrook::torrent_creator {

namespace {

const EVP_MD* sha1_algorithm() {
  // Fetched once: the implicit fetch of EVP_sha1() costs a lookup per init.
  static const EVP_MD* fetched = [] {
    const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    // If the explicit fetch fails, the built-in EVP_sha1() is used.
    return md ? md : EVP_sha1();
  }();
  return fetched;
}

}  // namespace

Sha1::Sha1() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) throw std::bad_alloc();
  reset();
}

void Sha1::update(const void* data, std::size_t size) {
  if (EVP_DigestUpdate(ctx_, data, size) != 1) throw std::runtime_error("SHA-1 update failed");
}

void Sha1::finish_into(std::string& out) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // Any length but 20 is refused, so the digest string holds only whole digests.
  if (EVP_DigestFinal_ex(ctx_, digest, &size) != 1 || size != kDigestSize) {
    throw std::runtime_error("SHA-1 digest failed");
  }
  out.append(reinterpret_cast<const char*>(digest), size);
  reset();
}

void Sha1::reset() {
  if (EVP_DigestInit_ex(ctx_, sha1_algorithm(), nullptr) != 1) {
    throw std::runtime_error("SHA-1 init failed");
  }
}

void PieceStream::feed(const char* data, std::size_t size) {
  while (size > 0) {
    // A piece boundary inside a read splits it: with 100 bytes of room and 250 fed, 100 bytes
    // close the piece and 150 start the next.
    const auto part = static_cast<std::size_t>(std::min<std::uint64_t>(size, room_));
    sha_.update(data, part);
    data += part;
    size -= part;
    room_ -= part;
    if (room_ == 0) {
      sha_.finish_into(digests_);
      room_ = kMetainfoPieceLength;
    }
  }
}

std::string PieceStream::finish() && {
  // Full room means nothing was fed since the last digest, so no empty piece is added; empty
  // content gives an empty string.
  if (room_ != kMetainfoPieceLength) sha_.finish_into(digests_);
  return std::move(digests_);
}

}  // namespace quillbrook::torrent_creator
