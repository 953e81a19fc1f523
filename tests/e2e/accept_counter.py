# A TCP listener on 127.0.0.1:PORT that counts the connections it accepts and, on SIGTERM, writes the count to
# FILE. It prints "ready" once it listens. Stands where nothing may dial.
#
#   python3 accept_counter.py PORT FILE
import signal
import socket
import sys

count = 0


def done(*_):
    with open(sys.argv[2], "w") as out:
        out.write(str(count))
    sys.exit(0)


signal.signal(signal.SIGTERM, done)
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", int(sys.argv[1])))
server.listen(16)
print("ready", flush=True)
while True:
    try:
        conn, _ = server.accept()
    except InterruptedError:
        continue
    count += 1
    conn.close()
