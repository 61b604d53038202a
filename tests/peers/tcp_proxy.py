"""A TCP relay on 127.0.0.1 in front of a real server, whose connections the test can cut: what a
client sees when its server goes away in the middle of its work.

    with TcpProxy("127.0.0.1", 5432) as proxy:     # proxy.port relays to PostgreSQL
        ...                                        # a client connects to 127.0.0.1:proxy.port
        proxy.cut()                                # every relayed connection is closed, and new ones are refused
"""
import selectors
import socket
import threading


class TcpProxy:
    def __init__(self, host, port):
        self.target = (host, int(port))
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.pairs = []
        self.lock = threading.Lock()
        self.closed = False
        self.thread = threading.Thread(target=self._serve, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.cut()
        self.thread.join(timeout=5)

    def cut(self):
        with self.lock:
            if self.closed:
                return
            self.closed = True
            for a, b in self.pairs:
                for s in (a, b):
                    try:
                        s.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
            self.listener.close()

    def _serve(self):
        sel = selectors.DefaultSelector()
        sel.register(self.listener, selectors.EVENT_READ)
        peer = {}
        while not self.closed:
            try:
                events = sel.select(timeout=0.1)
            except (OSError, ValueError):
                break
            for key, _ in events:
                s = key.fileobj
                if s is self.listener:
                    try:
                        client, _ = self.listener.accept()
                        server = socket.create_connection(self.target)
                    except OSError:
                        continue
                    with self.lock:
                        self.pairs.append((client, server))
                    peer[client], peer[server] = server, client
                    sel.register(client, selectors.EVENT_READ)
                    sel.register(server, selectors.EVENT_READ)
                    continue
                try:
                    data = s.recv(65536)
                except OSError:
                    data = b""
                other = peer.get(s)
                if not data or other is None:
                    for x in (s, other):
                        if x is not None and x in peer:
                            sel.unregister(x)
                            peer.pop(x, None)
                            x.close()
                    continue
                try:
                    other.sendall(data)
                except OSError:
                    pass
        for s in list(peer):
            try:
                sel.unregister(s)
            except (KeyError, ValueError):
                pass
            s.close()
