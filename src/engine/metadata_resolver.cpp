/*
 * Keeps the callers that wait for a torrent's metadata, by info hash and under one mutex. resolve
 * adds a hidden upload-mode torrent, or joins one already running, and wait_for waits on a torrent
 * already in the session. The alert loop's on_metadata completes every waiter of the hash, removes
 * the hidden torrent and records the info in a short recent list. give_way, take_back and
 * fail_waiters move waiters between hidden and real torrents of one hash. Waiters are completed
 * only outside the lock.
 */
#include "engine/metadata_resolver.hpp"

#include <algorithm>
#include <libtorrent/peer_info.hpp>
#include <optional>

#include "engine/record_mapping.hpp"

namespace quillbrook::engine {

// Gives the addresses of peers connected now. An invalid handle or any libtorrent exception yields
// an empty list rather than a failure.
std::vector<std::string> seen_peers_of(const lt::torrent_handle& handle) {
  std::vector<std::string> peers;
  try {
    std::vector<lt::peer_info> infos;
    handle.get_peer_info(infos);
    for (const auto& peer : infos) peers.push_back(peer_address_key(peer.ip));
  } catch (const std::exception&) {
  }
  return peers;
}

support::Task<support::Result<ResolvedMetadata>> MetadataResolver::resolve(
    lt::add_torrent_params magnet, std::string info_hash, std::string save_path) {
  auto waiter = std::make_shared<Completion<support::Result<ResolvedMetadata>>>();
  {
    std::lock_guard lock(mutex_);
    // A second resolve of the same hash only adds its waiter to the running hidden torrent. Its
    // own magnet and save path go unused.
    if (!hidden_.contains(info_hash)) {
      magnet.save_path = std::move(save_path);
      // When the add throws, nothing has been recorded, and only this caller gets the error.
      auto added = support::catching([&] { return session_.add_torrent(hidden_params(magnet)); });
      if (!added) co_return support::fail(std::move(added.error()));
      hidden_[info_hash] = *added;
      magnets_.try_emplace(info_hash, std::move(magnet));
    }
    waiters_[info_hash].push_back(waiter);
  }
  co_return co_await waiter->wait();
}

// The magnet's own flags are replaced. duplicate_is_error makes the add throw when the session
// already holds the hash, instead of answering that torrent.
lt::add_torrent_params MetadataResolver::hidden_params(lt::add_torrent_params magnet) {
  // Upload mode fetches the info dictionary but no piece data; the torrent is
  // neither paused nor queued, and must never stand in for a torrent of ours.
  magnet.flags = lt::torrent_flags::upload_mode | lt::torrent_flags::duplicate_is_error |
                 lt::torrent_flags::apply_ip_filter;
  return magnet;
}

void MetadataResolver::keep_magnet(const std::string& info_hash, lt::add_torrent_params magnet,
                                   std::string save_path) {
  magnet.save_path = std::move(save_path);
  std::lock_guard lock(mutex_);
  // try_emplace leaves an earlier magnet for the hash in place.
  magnets_.try_emplace(info_hash, std::move(magnet));
}

support::Task<support::Result<ResolvedMetadata>> MetadataResolver::wait_for(
    std::string info_hash, lt::torrent_handle handle) {
  auto waiter = std::make_shared<Completion<support::Result<ResolvedMetadata>>>();
  {
    std::lock_guard lock(mutex_);
    waiters_[info_hash].push_back(waiter);
  }
  // Registered first, so metadata arriving now is not missed.
  std::shared_ptr<const lt::torrent_info> info;
  try {
    // The torrent may already hold its metadata, so its alert may have been handled before this
    // waiter was listed.
    info = handle.torrent_file();
  } catch (const std::exception&) {
  }
  if (info) {
    {
      std::lock_guard lock(mutex_);
      auto& list = waiters_[info_hash];
      std::erase(list, waiter);
      // The kept magnet goes only with the hash's last waiter, so the others can still be taken
      // back.
      if (list.empty()) {
        waiters_.erase(info_hash);
        magnets_.erase(info_hash);
      }
    }
    waiter->complete(ResolvedMetadata{info, seen_peers_of(handle)});
  }
  co_return co_await waiter->wait();
}

void MetadataResolver::on_peer_connected(const lt::torrent_handle& handle, std::string address) {
  std::lock_guard lock(mutex_);
  for (const auto& [hash, hidden] : hidden_) {
    // Looks for a hidden torrent by handle. Peers of other torrents are ignored, and each address
    // is stored once.
    if (hidden != handle) continue;
    auto& seen = seen_[hash];
    if (std::ranges::find(seen, address) == seen.end()) seen.push_back(std::move(address));
    return;
  }
}

void MetadataResolver::on_metadata(const std::string& info_hash, const lt::torrent_handle& handle) {
  std::vector<Waiter> waiters;
  std::optional<lt::add_torrent_params> magnet;
  bool hidden = false;
  std::vector<std::string> seen;
  {
    std::lock_guard lock(mutex_);
    if (auto it = waiters_.find(info_hash); it != waiters_.end()) {
      waiters = std::move(it->second);
      waiters_.erase(it);
    }
    if (auto it = magnets_.find(info_hash); it != magnets_.end()) {
      magnet = std::move(it->second);
      magnets_.erase(it);
    }
    if (auto it = hidden_.find(info_hash); it != hidden_.end() && it->second == handle) {
      hidden = true;
      hidden_.erase(it);
      if (auto found = seen_.find(info_hash); found != seen_.end()) {
        seen = std::move(found->second);
        seen_.erase(found);
      }
    }
  }
  // Nothing waits and no hidden torrent of this hash was involved, so there is nothing to do.
  if (waiters.empty() && !hidden) return;
  ResolvedMetadata resolved;
  try {
    resolved.info = handle.torrent_file();
  } catch (const std::exception&) {
  }
  if (!resolved.info && !hidden) {
    // A torrent that is gone (a hidden one that gave way to an add) tells nothing;
    // its waiters wait on for the torrent that took its place.
    std::lock_guard lock(mutex_);
    auto& list = waiters_[info_hash];
    list.insert(list.end(), waiters.begin(), waiters.end());
    if (magnet) magnets_.try_emplace(info_hash, std::move(*magnet));
    return;
  }
  // Peers that connected while the metadata was fetched, and any still connected (an
  // upload-only torrent and a seed drop each other once the metadata is in).
  resolved.seen_peers = std::move(seen);
  for (auto& peer : seen_peers_of(handle)) {
    if (std::ranges::find(resolved.seen_peers, peer) == resolved.seen_peers.end()) {
      resolved.seen_peers.push_back(std::move(peer));
    }
  }
  // The hidden torrent is removed only after its peers were read above.
  if (hidden) {
    try {
      session_.remove_torrent(handle);
    } catch (const std::exception&) {
    }
  }
  if (resolved.info) {
    std::lock_guard lock(mutex_);
    // Keeps at most kRecentLimit (16) entries, and the oldest goes first.
    recent_.emplace_back(info_hash, resolved.info);
    if (recent_.size() > kRecentLimit) recent_.pop_front();
  }
  for (auto& waiter : waiters) {
    if (resolved.info) {
      waiter->complete(resolved);
    } else {
      // A hidden torrent whose info could not be read still ends its waiters, with this error.
      waiter->complete(support::fail("the metadata could not be read"));
    }
  }
}

bool MetadataResolver::give_way(const std::string& info_hash) {
  lt::torrent_handle hidden;
  {
    std::lock_guard lock(mutex_);
    auto it = hidden_.find(info_hash);
    // Answers false and removes nothing when no hidden torrent resolves the hash. waiters_ and
    // magnets_ stay, so the added torrent's metadata answers them.
    if (it == hidden_.end()) return false;
    hidden = it->second;
    hidden_.erase(it);
    seen_.erase(info_hash);
  }
  // The engine handles the removal before any add that is asked for after it.
  (void)support::catching([&] { session_.remove_torrent(hidden); });
  return true;
}

void MetadataResolver::fail_waiters(const std::string& info_hash, const std::string& reason) {
  std::vector<Waiter> waiters;
  {
    std::lock_guard lock(mutex_);
    if (auto it = waiters_.find(info_hash); it != waiters_.end()) {
      waiters = std::move(it->second);
      waiters_.erase(it);
    }
    magnets_.erase(info_hash);
  }
  for (auto& waiter : waiters) waiter->complete(support::fail(reason));
}

void MetadataResolver::take_back(const std::string& info_hash) {
  support::Result<void> added;
  {
    std::lock_guard lock(mutex_);
    const auto waiting = waiters_.find(info_hash);
    const auto magnet = magnets_.find(info_hash);
    // Does nothing without waiters, without a kept magnet to re-add, or while a hidden torrent
    // already resolves the hash.
    if (waiting == waiters_.end() || waiting->second.empty() || magnet == magnets_.end() ||
        hidden_.contains(info_hash)) {
      return;
    }
    added = support::catching(
        [&] { hidden_[info_hash] = session_.add_torrent(hidden_params(magnet->second)); });
  }
  // Runs after the lock is released, because fail_waiters takes the same mutex.
  if (!added) fail_waiters(info_hash, added.error().to_string());
}

std::shared_ptr<const lt::torrent_info> MetadataResolver::recent(
    const std::string& info_hash) const {
  std::lock_guard lock(mutex_);
  for (auto it = recent_.rbegin(); it != recent_.rend(); ++it) {
    if (it->first == info_hash) return it->second;
  }
  return nullptr;
}

void MetadataResolver::fail_all(const std::string& reason) {
  std::vector<std::string> hashes;
  {
    std::lock_guard lock(mutex_);
    // The hashes are copied first, because fail_waiters locks and erases from waiters_ itself.
    for (const auto& [hash, list] : waiters_) hashes.push_back(hash);
  }
  for (const auto& hash : hashes) fail_waiters(hash, reason);
}

}  // namespace quillbrook::engine
