# A UDP collector on ADDRESS:PORT that appends each datagram it receives to FILE as a hex dump that text2pcap
# reads (offsets from 0 for each datagram), so that a capture holds exactly what the collector got. It prints
# "ready" once it listens; SIGTERM ends it.
#
#   python3 udp_collector.py ADDRESS PORT FILE
import socket
import sys

collector = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
collector.bind((sys.argv[1], int(sys.argv[2])))
print("ready", flush=True)
with open(sys.argv[3], "a") as out:
    while True:
        datagram = collector.recv(65535)
        for offset in range(0, len(datagram), 16):
            out.write("%06x %s\n" % (offset, " ".join("%02x" % b for b in datagram[offset:offset + 16])))
        out.flush()
