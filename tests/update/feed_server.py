"""Serves a folder on 127.0.0.1 for the update tests; /redirect?URL answers with a redirect to URL."""
import functools
import http.server
import sys
import urllib.parse


class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        if self.path.startswith("/redirect?"):
            self.send_response(302)
            self.send_header("Location", urllib.parse.unquote(self.path[len("/redirect?"):]))
            self.end_headers()
            return
        super().do_GET()


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Handler, directory=sys.argv[1]))
print(f"port {server.server_address[1]} ready", flush=True)
server.serve_forever()
