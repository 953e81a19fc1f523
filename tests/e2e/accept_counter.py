# A TCP listener on 127.0.0.1:PORT that counts the connections it accepts and, on SIGTERM, writes the count to
# FILE. It prints "ready" once it listens. Stands where nothing may dial.
#
#   python3 accept_counter.py PORT FILE
import os
import select
import signal
import socket
import sys

# The handler only wakes the loop: the count is taken there, with every connection still queued at SIGTERM
# accepted first, so a dial that came just before the signal is not lost.
wake_read, wake_write = os.pipe()
os.set_blocking(wake_write, False)
signal.set_wakeup_fd(wake_write)
signal.signal(signal.SIGTERM, lambda *_: None)

server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", int(sys.argv[1])))
server.listen(16)
server.setblocking(False)
print("ready", flush=True)


def accept_queued():
    accepted = 0
    while True:
        try:
            conn, _ = server.accept()
        except BlockingIOError:
            return accepted
        conn.close()
        accepted += 1


count = 0
while True:
    readable, _, _ = select.select([server, wake_read], [], [])
    count += accept_queued()
    if wake_read in readable:
        break
# Written whole under another name, then renamed: a reader never sees part of the number.
with open(sys.argv[2] + ".part", "w") as out:
    out.write(str(count))
os.rename(sys.argv[2] + ".part", sys.argv[2])
