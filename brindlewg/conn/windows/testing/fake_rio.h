#pragma once

#include "brindlewg/conn/windows/winrio.h"

// Registered I/O over ordinary sockets, for where there is none. It moves real datagrams, and stops
// the process at any breach of the rules: a buffer outside its region, a slot submitted again
// before its completion was taken, too many requests, or a notification armed twice. One for the
// whole process, and safe on any thread.
namespace brindlex::conn::fake_rio {

const winrio::Functions& Table();

// How many registered regions and completion queues there are.
size_t LiveObjects();

// Makes one call that creates something fail, after `successes` of them have worked.
void FailCreationAfter(int successes);

// Makes the next `count` send submissions fail.
void FailSends(int count);

// While held, sends leave but do not complete.
void HoldSendCompletions(bool held);

// Returns once a sender is waiting for a completion.
void WaitForBlockedSender();

}  // namespace brindlex::conn::fake_rio
