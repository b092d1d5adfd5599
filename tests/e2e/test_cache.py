"""Cache database files across processes."""

from harness import E2ETest, main

CONFIG = """
{ outbounds: { servers: { out: { type: "direct" } } }, router: {},
  cache: { answers: { path: "cache.db" } },
  dns: { servers: { local: { type: "udp", address: "127.0.0.1", port: 53, outbound: "out", cache: "answers" } } },
  log: { level: "info", color: false } }
"""


class CacheFile(E2ETest):
    def test_second_instance_on_the_same_cache_file_fails_with_the_locked_text(self):
        self.write_config(CONFIG)
        first = self.korvane("-c", "config.json")
        first.wait_for_line(r"Proxy started")
        # Another spelling of the same file is the same store, and just as locked.
        code, _, err = self.run_korvane("-c", "./config.json")
        self.assertEqual(code, 1)
        self.assertEqual(len(err), 1, err)
        self.assertTrue(err[0].startswith("Application error: Failed to init dns: "), err)
        self.assertIn("SQLite database cache.db is locked by another process.", err[0])


if __name__ == "__main__":
    main()
