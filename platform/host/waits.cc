// Handle sets and waits: a set is an epoll descriptor over its members' descriptors; a
// wait on one handle polls it, or, on a channel without a time limit, blocks in its read.
// Events a channel already shows (queued messages, a hang-up, a wake-up) need no system
// call and are taken first.
#include <poll.h>
#include <sys/epoll.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <vector>

#include <velka/ipc.h>

#include "platform/host/handle_table.h"
#include "platform/host/internal.h"
#include "platform/host/messages.h"
#include "platform/host/waits.h"

namespace host::ipc {
namespace {

// Any non-empty mask asks for the same input events; the wanted EVT_* bits are picked out after
// the wake-up, by masking with Member::mask. EPOLLHUP and EPOLLERR are not requested because epoll
// reports them regardless.
uint32_t epoll_events_for(uint32_t mask) {
    return mask != 0 ? (EPOLLIN | EPOLLRDHUP) : 0;
}

// Brings the member's epoll registration in line with mask. Only a change between zero and
// non-zero makes a system call: going from EVT_MSG to EVT_MSG | EVT_HANGUP returns 0 at once. The
// caller stores the new mask itself, and m.handle must name a live entry.
int set_epoll(Entry &set, Member &m, uint32_t mask) {
    Entry *target = lookup(m.handle);
    bool want = mask != 0;
    if (want == m.in_epoll) {
        return 0;
    }
    if (want) {
        epoll_event ev{};
        ev.events = epoll_events_for(mask);
        // wait_set takes this key apart again: the handle from the low 32 bits, the generation
        // from the high 32.
        ev.data.u64 = epoll_key(m.handle, *target);
        if (::epoll_ctl(set.fd, EPOLL_CTL_ADD, target->fd, &ev) != 0) {
            return ERR_NO_RESOURCES;
        }
    } else {
        ::epoll_ctl(set.fd, EPOLL_CTL_DEL, target->fd, nullptr);
    }
    m.in_epoll = want;
    return 0;
}

// The result points into set.members, so adding or erasing a member invalidates it.
Member *find_member(Entry &set, handle_t h) {
    for (Member &m : set.members) {
        if (m.handle == h) {
            return &m;
        }
    }
    return nullptr;
}

// Undoes the set's side of a membership only. The target's own list of sets is left to the caller:
// update_handle_set erases one entry from it, leave_sets clears it whole.
void remove_member(Entry &set, handle_t h) {
    Member *m = find_member(set, h);
    if (m == nullptr) {
        return;
    }
    if (m->in_epoll) {
        Entry *target = lookup(h);
        if (target != nullptr) {
            ::epoll_ctl(set.fd, EPOLL_CTL_DEL, target->fd, nullptr);
        }
    }
    set.members.erase(set.members.begin() + (m - set.members.data()));
}

// Events of a member after its descriptor became ready; may read one datagram.
uint32_t ready_events(handle_t h, Entry &e, uint32_t epoll_bits) {
    switch (e.kind) {
        case Kind::Port:
            if (epoll_bits & EPOLLIN) {
                return EVT_READY;
            }
            return (epoll_bits & (EPOLLHUP | EPOLLERR)) ? EVT_ERROR : EVT_NONE;
        case Kind::Channel:
            // A channel that already has something unread is not read again; its events then come
            // from the state it holds.
            if (!has_unread(*e.chan)) {
                pump(h, e);
            }
            return channel_events(*e.chan);
        default:
            return EVT_NONE;
    }
}

// Reports an event once: a send-unblocked wake-up is consumed when it is reported.
void consume_reported(Entry &e, uint32_t reported) {
    if (e.kind == Kind::Channel && (reported & EVT_SEND_UNBLOCKED)) {
        e.chan->unblocked = false;
    }
}

// Reports ev of h and consumes what it reports.
void report(wait_event *out, handle_t h, Entry &e, uint32_t ev, void *cookie) {
    out->handle = h;
    out->event = ev;
    out->cookie = cookie;
    consume_reported(e, ev);
}

// A member of the set whose events are known without a system call.
bool take_local_ready(handle_t set_handle, Entry &set, wait_event *out) {
    // g_ready is shared by all sets. Entries with no event left are dropped on the way; channels
    // of other sets, or with only masked-out events, stay queued for a later call.
    for (size_t i = 0; i < g_ready.size(); i++) {
        handle_t h = g_ready[i];
        Entry *e = lookup(h, Kind::Channel);
        uint32_t ev = e != nullptr ? channel_events(*e->chan) : EVT_NONE;
        if (ev == EVT_NONE) {
            g_ready.erase(g_ready.begin() + i);
            // The erase moved the next entry into slot i, so step back to visit it. At i = 0 the
            // unsigned wrap is cancelled by the loop's i++.
            i--;
            continue;
        }
        if (std::find(e->sets.begin(), e->sets.end(), set_handle) == e->sets.end()) {
            continue;
        }
        Member *m = find_member(set, h);
        if (m == nullptr || (ev & m->mask) == 0) {
            continue;
        }
        report(out, h, *e, ev & m->mask, m->cookie);
        // Rotate, so that one busy channel does not starve the others.
        g_ready.erase(g_ready.begin() + i);
        // Asked again because report may have consumed the only event, a lone EVT_SEND_UNBLOCKED;
        // such a channel has no place in the queue.
        if (channel_events(*e->chan) != EVT_NONE) {
            g_ready.push_back(h);
        }
        return true;
    }
    return false;
}

// The monotonic clock keeps deadlines unaffected when the wall clock is set.
int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Milliseconds left for poll/epoll_wait: -1 forever, 0 when the time is up.
int remaining_ms(int32_t timeout, int64_t deadline) {
    // The deadline means nothing here: wait_handle passes 0 with WAIT_FOREVER. Otherwise a
    // deadline of 5000 leaves 10 at time 4990 and 0 at 5003.
    if (timeout == WAIT_FOREVER) {
        return -1;
    }
    int64_t left = deadline - now_ms();
    return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, INT_MAX));
}

// Waits until a member shows an event its mask admits. The set or a member can be closed during
// epoll_wait, so no Entry or Member pointer is carried across it: the descriptor is copied out
// first and everything is looked up again afterwards.
int wait_set(handle_t h, wait_event *out, int32_t timeout, int64_t deadline,
             std::unique_lock<std::mutex> &lock) {
    for (;;) {
        Entry *set = lookup(h, Kind::Set);
        if (set == nullptr) {
            return ERR_BAD_HANDLE;
        }
        if (take_local_ready(h, *set, out)) {
            return 0;
        }
        int epfd = set->fd;
        int wait_ms = remaining_ms(timeout, deadline);
        epoll_event ev{};
        int n = unlocked(lock, [&] { return ::epoll_wait(epfd, &ev, 1, wait_ms); });
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return ERR_GENERAL;
        }
        if (n == 0) {
            // Only a wait of zero length reports the time limit. When a 50 ms wait runs out, the
            // loop goes round once more, so that events which became known locally meanwhile are
            // still found before giving up.
            if (wait_ms == 0) {
                return ERR_TIME_LIMIT;
            }
            continue;
        }
        set = lookup(h, Kind::Set);
        if (set == nullptr) {
            return ERR_BAD_HANDLE;
        }
        handle_t mh = static_cast<handle_t>(ev.data.u64 & 0xffffffffu);
        uint32_t gen = static_cast<uint32_t>(ev.data.u64 >> 32);
        Entry *e = lookup(mh);
        Member *m = find_member(*set, mh);
        // A handle value can be in use again for another object; the generation in the key tells
        // the two apart.
        if (e == nullptr || e->gen != gen || m == nullptr) {
            continue;  // closed or removed meanwhile
        }
        uint32_t got = ready_events(mh, *e, ev.events) & m->mask;
        if (got != EVT_NONE) {
            report(out, mh, *e, got, m->cookie);
            return 0;
        }
        // A wake-up with no wanted event also ends a zero-length wait. Otherwise a descriptor that
        // stays ready could keep the loop running past the deadline.
        if (wait_ms == 0) {
            return ERR_TIME_LIMIT;
        }
    }
}

// Like wait_set, but for one port or channel. There is no mask, so whatever event shows is
// reported, with a null cookie.
int wait_single(handle_t h, wait_event *out, int32_t timeout, int64_t deadline,
                std::unique_lock<std::mutex> &lock) {
    for (;;) {
        Entry *e = lookup(h);
        if (e == nullptr) {
            return ERR_BAD_HANDLE;
        }
        if (e->kind != Kind::Port && e->kind != Kind::Channel) {
            return ERR_NOT_SUPPORTED;
        }
        if (e->kind == Kind::Channel) {
            uint32_t ev = channel_events(*e->chan);
            if (ev != EVT_NONE) {
                report(out, h, *e, ev, nullptr);
                return 0;
            }
        }
        // What pump takes in is not examined here: the next pass looks the handle up afresh, which
        // also catches a close, and then asks channel_events.
        if (e->kind == Kind::Channel && timeout == WAIT_FOREVER) {
            pump(h, *e, &lock);
            continue;
        }
        pollfd p{e->fd, POLLIN, 0};
        uint32_t gen = e->gen;
        int wait_ms = remaining_ms(timeout, deadline);
        int n = unlocked(lock, [&] { return ::poll(&p, 1, wait_ms); });
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return ERR_GENERAL;
        }
        e = lookup(h);
        // The same handle value with another generation is a different object, whose events must
        // not be reported to this caller.
        if (e == nullptr || e->gen != gen) {
            return ERR_BAD_HANDLE;
        }
        if (n > 0) {
            // Translated to epoll's constants, so that ready_events can serve both kinds of wait.
            uint32_t bits = 0;
            bits |= (p.revents & POLLIN) ? static_cast<uint32_t>(EPOLLIN) : 0u;
            bits |= (p.revents & POLLHUP) ? static_cast<uint32_t>(EPOLLHUP) : 0u;
            bits |= (p.revents & POLLERR) ? static_cast<uint32_t>(EPOLLERR) : 0u;
            uint32_t ev = ready_events(h, *e, bits);
            if (ev != EVT_NONE) {
                report(out, h, *e, ev, nullptr);
                return 0;
            }
        }
        if (wait_ms == 0) {
            return ERR_TIME_LIMIT;
        }
    }
}

}  // namespace

// Membership is recorded on both sides, in Entry::members and Entry::sets, and both are undone
// here. The handle must still be in the table: remove_member looks it up to find the descriptor to
// take out of epoll. Members of a closing set need no such call, as their registrations end with
// the epoll descriptor.
void leave_sets(handle_t handle, Entry &e) {
    for (handle_t s : e.sets) {
        Entry *set = lookup(s, Kind::Set);
        if (set != nullptr) {
            remove_member(*set, handle);
        }
    }
    e.sets.clear();
    if (e.kind == Kind::Set) {
        for (const Member &m : e.members) {
            Entry *member = lookup(m.handle);
            if (member != nullptr) {
                std::erase(member->sets, handle);
            }
        }
        e.members.clear();
    }
}

}  // namespace host::ipc

using host::ipc::Entry;
using host::ipc::Kind;

handle_t create_handle_set(void) {
    int fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) {
        return ERR_NO_RESOURCES;
    }
    std::lock_guard<std::mutex> lock(host::ipc::g_mu);
    return host::ipc::add_entry(Kind::Set, fd);
}

// Keeps the set's members and the target's sets in step, under one hold of g_mu. The handle must
// be live for every operation, HSET_DEL included. Sets do not nest, because HSET_ADD admits ports
// and channels only.
int update_handle_set(handle_t set, uint32_t op, wait_event *evt) {
    std::lock_guard<std::mutex> lock(host::ipc::g_mu);
    Entry *s = host::ipc::lookup(set, Kind::Set);
    if (s == nullptr) {
        return ERR_BAD_HANDLE;
    }
    if (evt == nullptr) {
        return ERR_BAD_ARGS;
    }
    handle_t h = evt->handle;
    Entry *target = host::ipc::lookup(h);
    if (target == nullptr) {
        return ERR_BAD_HANDLE;
    }
    host::ipc::Member *m = host::ipc::find_member(*s, h);
    switch (op) {
        case HSET_ADD: {
            if (target->kind != Kind::Port && target->kind != Kind::Channel) {
                return ERR_NOT_SUPPORTED;
            }
            if (m != nullptr) {
                return ERR_ALREADY_EXISTS;
            }
            // Added with mask 0 and not in epoll, so that set_epoll sees a change to make. If that
            // fails, the entry is popped before target->sets is touched, and neither side
            // remembers the attempt. An event mask of 0 is accepted and leaves the member
            // unregistered.
            s->members.push_back({h, 0, evt->cookie, false});
            int rc = host::ipc::set_epoll(*s, s->members.back(), evt->event);
            if (rc != 0) {
                s->members.pop_back();
                return rc;
            }
            s->members.back().mask = evt->event;
            target->sets.push_back(set);
            return 0;
        }
        case HSET_DEL:
            if (m == nullptr) {
                return ERR_NOT_FOUND;
            }
            host::ipc::remove_member(*s, h);
            std::erase(target->sets, set);
            return 0;
        case HSET_MOD: {
            if (m == nullptr) {
                return ERR_NOT_FOUND;
            }
            int rc = host::ipc::set_epoll(*s, *m, evt->event);
            if (rc != 0) {
                return rc;
            }
            // Stored only after set_epoll succeeded, so a failed HSET_MOD keeps the old mask and
            // cookie.
            m->mask = evt->event;
            m->cookie = evt->cookie;
            return 0;
        }
        default:
            return ERR_BAD_ARGS;
    }
}

int wait_handle(handle_t handle, wait_event *out, int32_t timeout_ms) {
    if (out == nullptr || timeout_ms < WAIT_FOREVER) {
        return ERR_BAD_ARGS;
    }
    // Fixed before the lock is taken, so time spent waiting for g_mu counts against the limit: 250
    // ms asked at 1000 gives 1250. A timeout of 0 checks without blocking in the poll.
    int64_t deadline = timeout_ms == WAIT_FOREVER ? 0 : host::ipc::now_ms() + timeout_ms;
    std::unique_lock<std::mutex> lock(host::ipc::g_mu);
    Entry *e = host::ipc::lookup(handle);
    if (e == nullptr) {
        return ERR_BAD_HANDLE;
    }
    if (e->kind == Kind::Set) {
        // The lock is not held across note_event_loop, so e may be stale afterwards; wait_set gets
        // the handle and looks it up again.
        lock.unlock();
        host::internal::note_event_loop();
        lock.lock();
        return host::ipc::wait_set(handle, out, timeout_ms, deadline, lock);
    }
    return host::ipc::wait_single(handle, out, timeout_ms, deadline, lock);
}
