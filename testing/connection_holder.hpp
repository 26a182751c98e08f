// A process of the console user's that takes a copy of its remote helper's connection to the daemon (pidfd_getfd,
// as any process of that account may on its own processes), writes to it as its mode says, then holds it until
// killed. For the tests and benchmarks of what the console user can make the root daemon do.
//
//   python3 HOLDER HELPER_PID MODE SESSION READY_FILE [COUNT]
//     partial:    the beginning of a picture's line, never finished
//     long:       COUNT (1) picture lines of 60 MiB each (far more than any picture can need)
//     clipboards: COUNT (1) clipboard lines of 60 MiB each (within what a clipboard may carry)
//     unfinished: a picture's line of 60 MiB that never ends
//     flood:      a million lines that do not read
// READY_FILE is created once the copy is taken, before the first write.
#pragma once

namespace tarq::testing {

inline constexpr const char* kConnectionHolder = R"PY(#!/usr/bin/python3
import ctypes, os, select, socket, sys, time
pid, mode, session, ready = int(sys.argv[1]), sys.argv[2], sys.argv[3].encode(), sys.argv[4]
count = int(sys.argv[5]) if len(sys.argv) > 5 else 1
args = open('/proc/%d/cmdline' % pid, 'rb').read().split(b'\0')
port = int(args[args.index(b'--connect') + 1].rsplit(b':', 1)[1])
device = args[args.index(b'--device-id') + 1]
libc = ctypes.CDLL(None, use_errno=True)
pidfd = os.pidfd_open(pid)
conn = None
for name in os.listdir('/proc/%d/fd' % pid):
    try:
        if not os.readlink('/proc/%d/fd/%s' % (pid, name)).startswith('socket:'):
            continue
    except OSError:
        continue
    fd = libc.syscall(438, pidfd, int(name), 0)  # pidfd_getfd
    if fd < 0:
        continue
    s = socket.socket(fileno=fd)
    try:
        if s.family == socket.AF_INET and s.getpeername() == ('127.0.0.1', port):
            conn = s
            break
    except OSError:
        pass
    s.close()
if conn is None:
    sys.exit('no connection to the daemon found')
def send(data):  # the copy shares the helper's non-blocking mode, which stays as it is
    view = memoryview(data)
    while view:
        select.select([], [conn], [])
        try:
            view = view[conn.send(view):]
        except BlockingIOError:
            pass
ids = b'"device_id":"' + device + b'","session_id":"' + session + b'"'
picture = b'\n{"type":"remote_desktop_frame",' + ids + b',"data_base64":"'
big = b'A' * (60 << 20)
open(ready, 'w').close()
try:
    if mode == 'partial':
        send(picture + b'AAAA')
    elif mode == 'long':
        for _ in range(count):
            send(picture + big + b'","width":1,"height":1}\n')
    elif mode == 'clipboards':
        for _ in range(count):
            send(b'\n{"type":"remote_clipboard",' + ids + b',"text":"' + big + b'"}\n')
    elif mode == 'unfinished':
        send(picture + big)
    elif mode == 'flood':
        send(b'\n' + b'x\n' * 1000000)
except OSError:
    pass  # the daemon has closed its end
time.sleep(3600)
)PY";

}  // namespace tarq::testing
