#include "brindlewg/device/keypair.h"

#include "brindlewg/device/index_table.h"

namespace brindlex::device {

std::shared_ptr<Keypair> Keypairs::Current() const {
  const std::lock_guard lock(mutex_);
  return current_;
}

void Keypairs::Add(std::shared_ptr<Keypair> keypair) {
  const std::lock_guard lock(mutex_);
  DropLocked(previous_);

  if (keypair->is_initiator) {
    // The peer may already be sending under an unconfirmed keypair, so that is the one to keep.
    previous_ = std::move(next_ ? next_ : current_);
    DropLocked(current_);
    current_ = std::move(keypair);
  } else {
    DropLocked(next_);
    next_ = std::move(keypair);
  }
  awaited_ = next_.get();
}

bool Keypairs::ReceivedWith(const Keypair& keypair) {
  if (awaited_ != &keypair) return false;

  const std::lock_guard lock(mutex_);
  if (next_.get() != &keypair) return false;

  DropLocked(previous_);
  previous_ = std::move(current_);
  current_ = std::move(next_);
  awaited_ = nullptr;
  return true;
}

void Keypairs::Expire() {
  const std::lock_guard lock(mutex_);
  if (current_) current_->send_nonce = kRejectAfterMessages;
  if (next_) next_->send_nonce = kRejectAfterMessages;
}

void Keypairs::Clear() {
  const std::lock_guard lock(mutex_);
  DropLocked(previous_);
  DropLocked(current_);
  DropLocked(next_);
  awaited_ = nullptr;
}

void Keypairs::DropLocked(std::shared_ptr<Keypair>& slot) {
  if (slot) indices_.Delete(slot->local_index);
  slot.reset();
}

}  // namespace brindlex::device
