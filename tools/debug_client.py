#!/usr/bin/env python3
"""debug_client: sends requests to a running velmorath's debug server and prints the replies.

Usage: debug_client.py [--port N] [--frames N] REQUEST...

Each REQUEST is one JSON object such as '{"cmd":"read_ram","addr":"80010000","len":16}' (or a bare
command word); each reply is printed as one JSON line, in order. With --frames the client first waits
until the game has run that many frames (the server's frame counter). It waits up to a minute for the
server to listen. Exit status: 0 when every reply says ok, 1 when one does not, 2 when the server
cannot be reached or a reply is not JSON.
"""
import argparse
import json
import socket
import sys
import time


def send(port, line, timeout=60.0):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(line.encode() + b"\n")
        chunks = []
        while True:
            data = s.recv(1 << 20)
            if not data:
                break
            chunks.append(data)
    return json.loads(b"".join(chunks).decode("utf-8"))


def wait_listening(port, seconds=60.0):
    deadline = time.time() + seconds
    while True:
        try:
            return send(port, '{"cmd":"ping"}').get("pong") is True
        except OSError:
            if time.time() > deadline:
                return False
            time.sleep(0.1)


def main():
    p = argparse.ArgumentParser(description="Send requests to velmorath's debug server.")
    p.add_argument("--port", type=int, default=4370)
    p.add_argument("--frames", type=int, default=0, help="wait until the game has run this many frames")
    p.add_argument("requests", nargs="*")
    args = p.parse_args()
    try:
        if not wait_listening(args.port):
            print("debug_client: nothing listens on 127.0.0.1:%d" % args.port, file=sys.stderr)
            return 2
        while args.frames and send(args.port, "frame").get("frame", 0) < args.frames:
            time.sleep(0.01)
        status = 0
        for request in args.requests:
            reply = send(args.port, request)
            print(json.dumps(reply, separators=(",", ":")), flush=True)
            status = status if reply.get("ok") is True else 1
        return status
    except (OSError, ValueError) as e:
        print("debug_client: %s" % e, file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
