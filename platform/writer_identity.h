#pragma once
// Who wrote a file that is left for a while under a temporary name in a
// folder several instances may use (their own service roots, or other
// hosts through a share): stamps that go into the name, from which any
// instance can tell a writer known to be gone from one that may still be
// at work. A lock cannot tell this: locks are announced under each
// instance's own service root, and do not cross hosts.

#include <cstdint>

namespace platform {

// This machine and process-number space: a hash of the machine's identifier
// (or, without one, of its host name) and of the process-number namespace.
// Equal stamps mean the writer's process number can be asked here.
std::uint32_t HostStamp();

// This process's run: a hash of the boot and of the process's start time,
// so that a process number taken up again by another process, or the same
// number after a restart of the machine, does not pass for the writer.
std::uint32_t ProcessStamp();
std::uint32_t ProcessNumber();

// This boot of the machine: a hash of the kernel's boot identifier, 0 when
// it cannot be read. What a process wrote in the boot of the same stamp
// went through no power loss: every write it made is there, on disk or
// not.
std::uint32_t BootStamp();

// True only when the writer (process number and run stamp from a name made
// on a host of this HostStamp) is known to be gone: no process of that
// number runs here, or the one that does started at another time. A
// process that cannot be looked at counts as live.
bool WriterProcessIsGone(std::uint32_t process, std::uint32_t runStamp);

}  // namespace platform
