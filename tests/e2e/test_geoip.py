"""GeoIP databases at start-up: a missing file stops the core, a configured url downloads it
from a python3 http.server on loopback, and the scheduled refresh keeps the database in use
when the server hands out something that is no database."""

import os
import shutil
import signal
import subprocess
import sys

from harness import E2ETest, free_port, main

WRITER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "proxy", "router", "write_mmdb.pl")


def read(path):
    with open(path, "rb") as f:
        return f.read()


class GeoipDatabases(E2ETest):
    def write_db(self, path, *entries):
        subprocess.run(["perl", WRITER, path, "4", *entries], check=True)

    def config(self, db):
        return {
            "outbounds": {"servers": {"out": {"type": "direct"}}},
            # The download host is an address: the server is never asked.
            "dns": {"servers": {"local": {"type": "udp", "address": "127.0.0.1", "port": free_port(),
                                          "outbound": "out"}}},
            "router": {"db": {"world": db}},
            "log": {"level": "info", "color": False},
        }

    def test_missing_file_without_url_stops_start_up(self):
        path = self.path("absent.mmdb")
        self.write_config(self.config({"type": "mmdb", "path": path}))
        code, _, err = self.run_korvane("-c", "config.json")
        self.assertEqual(code, 1)
        text = "\n".join(err)
        self.assertIn("Failed to init geoip db", text)
        self.assertIn(f"Local GeoIP db 'world' not found or invalid at {path}", text)

    def test_download_then_refresh_keeps_the_database_on_garbage(self):
        www = self.path("www")
        os.mkdir(www)
        self.write_db(os.path.join(www, "country.mmdb"), "1.0.0.0/24=CN")
        port = free_port()
        self.peer([sys.executable, "-m", "http.server", "--bind", "127.0.0.1", "--directory", www, str(port)],
                  port=port)
        url = f"http://127.0.0.1:{port}/country.mmdb"
        path = self.path("country.mmdb")
        self.write_config(self.config({"type": "mmdb", "path": path, "url": url, "update_interval": "1s"}))

        core = self.korvane("-c", "config.json")
        core.wait_for_line(rf"GeoIP db 'world' not found or invalid at {path}, downloading from {url}")
        core.wait_for_line(r"GeoIP db 'world' reader reloaded\.")
        core.wait_for_line(r"Init ok\. Running\.\.\.")
        downloaded = read(path)
        self.assertEqual(downloaded, read(os.path.join(www, "country.mmdb")))

        mark = core.mark()
        with open(os.path.join(www, "country.mmdb"), "w", encoding="utf-8") as f:
            f.write("<html>maintenance</html>")
        core.wait_for_line(r"Failed to update GeoIP db 'world': Downloaded GeoIP db 'world' is invalid: ", after=mark)
        self.assertEqual(read(path), downloaded)
        self.assertFalse(os.path.exists(path + ".tmp"))

        self.write_db(os.path.join(www, "next.mmdb"), "1.0.0.0/24=HK")
        mark = core.mark()
        shutil.move(os.path.join(www, "next.mmdb"), os.path.join(www, "country.mmdb"))
        core.wait_for_line(r"GeoIP db 'world' reader reloaded\.", timeout=15, after=mark)
        self.assertEqual(read(path), read(os.path.join(www, "country.mmdb")))

        core.signal(signal.SIGINT)
        self.assertEqual(core.wait(), 0)
        core.wait_for_line(r"All Exited\.")


if __name__ == "__main__":
    main()
