# Fills the receive queue of the Unix datagram socket at PATH (a stopped logger's /dev/log) with sends that never
# wait, until it takes no more: from then on every sender that waits is held up until the socket is read. Prints
# how many datagrams it took.
#
#   python3 devlog_fill.py PATH
import socket
import sys

sender = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
sender.connect(sys.argv[1])
sender.setblocking(False)
taken = 0
while True:
    try:
        sender.send(b"<13>devlog-fill %d" % taken)
    except BlockingIOError:
        break
    taken += 1
print("filled %d" % taken, flush=True)
