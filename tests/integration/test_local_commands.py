"""Drafts and local file commands through the driver's real dispatcher."""

import hashlib
import os
import tempfile
import unittest

import harness

MEDIA_EXTENSIONS = ["mov", "mp4", "mxf", "r3d", "ari", "jpg", "png", "raw", "cr2", "cr3", "nef", "arw", "dng",
                    "wav", "mp3", "aac", "braw", "jpeg", "tiff", "flac", "aiff",
                    "tif", "heic", "heif", "mts", "m2ts", "m4v"]


class LocalCommands(unittest.TestCase):
    def setUp(self):
        self.drv = harness.start_driver(self)
        self.tmp = tempfile.mkdtemp(prefix="ostrel-local-")

    def test_protocol_and_dispatch(self):
        self.assertEqual(self.drv.call_err("Pair", {}), "Command Pair not found")
        self.assertEqual(
            self.drv.call_err("save_draft", {"assignmentId": "a1"}),
            "invalid args `contents` for command `save_draft`: command save_draft missing required key contents")
        drafts = os.path.join(self.drv.home, ".local", "share", "com.corvane.contractor", "drafts")
        self.assertEqual(os.listdir(drafts) if os.path.isdir(drafts) else [], [])
        # Ids of any JSON type come back unchanged.
        msg = self.drv.reply(self.drv.send("load_draft", {"assignmentId": "none"}, id={"k": [1, "x"]}))
        self.assertEqual(msg, {"id": {"k": [1, "x"]}, "ok": None})

    def test_draft_round_trips(self):
        d = self.drv
        self.assertIsNone(d.call("load_draft", {"assignmentId": "a.b"}))
        self.assertIsNone(d.call("save_draft", {"assignmentId": "a.b", "contents": '{"clips":["é"]}'}))
        self.assertEqual(d.call("load_draft", {"assignmentId": "ab"}), '{"clips":["é"]}')
        self.assertIsNone(d.call("save_draft", {"assignmentId": "ab", "contents": ""}))
        self.assertEqual(d.call("load_draft", {"assignmentId": "a.b"}), "")
        self.assertIsNone(d.call("delete_draft", {"assignmentId": "a.b"}))
        self.assertIsNone(d.call("delete_draft", {"assignmentId": "ab"}))
        self.assertIsNone(d.call("load_draft", {"assignmentId": "ab"}))

    def test_list_directory_recursive(self):
        root = os.path.join(self.tmp, "card")
        os.makedirs(os.path.join(root, "DCIM", "deep"))
        expected = set()
        for i, ext in enumerate(MEDIA_EXTENSIONS):
            name = f"clip{i}.{ext.upper() if i % 2 else ext}"
            path = os.path.join(root, "DCIM" if i % 3 else "", name)
            open(path, "wb").close()
            expected.add(path)
        for name in ["notes.txt", ".mov", "trailing.", "archive.mov.zip", "noext"]:
            open(os.path.join(root, name), "wb").close()
        hidden = os.path.join(root, "DCIM", "deep", ".hidden.mp4")
        open(hidden, "wb").close()
        expected.add(hidden)
        two = os.path.join(root, "DCIM", "deep", "x.zip.wav")
        open(two, "wb").close()
        expected.add(two)
        open(os.path.join(os.fsencode(root), b"bad\xff.mov"), "wb").close()
        os.symlink(os.path.join(root, "DCIM"), os.path.join(root, "linked-folder"))
        os.symlink(two, os.path.join(root, "linked-file.wav"))
        link_root = os.path.join(self.tmp, "card-link")
        os.symlink(root, link_root)

        left_out = 8  # five other names, the name that is not UTF-8, the two links
        if os.geteuid() != 0:  # root reads whatever the mode says
            locked = os.path.join(root, "locked")
            os.makedirs(locked)
            open(os.path.join(locked, "inside.mov"), "wb").close()
            os.chmod(locked, 0)
            self.addCleanup(os.chmod, locked, 0o755)
            left_out += 1

        listed = self.drv.call("list_directory_recursive", {"path": root})
        self.assertEqual(sorted(listed), sorted(expected))
        counted = self.drv.call("list_directory_recursive", {"path": root, "withSkipped": True})
        self.assertEqual(counted["skipped"], left_out)
        self.assertEqual(counted["paths"], listed)
        self.assertEqual(self.drv.call("list_directory_recursive", {"path": root, "withSkipped": False}), listed)
        self.assertEqual(self.drv.call_err("list_directory_recursive", {"path": root, "withSkipped": "yes"}).split(":")[0],
                         "invalid args `withSkipped` for command `list_directory_recursive`")
        via_link = self.drv.call("list_directory_recursive", {"path": link_root})
        self.assertEqual(sorted(via_link), sorted(p.replace(root, link_root, 1) for p in expected))
        # A folder's contents come right after the folder's own files and before its siblings' files.
        deep = [i for i, p in enumerate(listed) if "/deep/" in p]
        self.assertEqual(deep, list(range(deep[0], deep[0] + len(deep))))

        self.assertEqual(self.drv.call_err("list_directory_recursive", {"path": root + "/notes.txt"}),
                         f"not a directory: {root}/notes.txt")
        empty = os.path.join(self.tmp, "empty")
        os.mkdir(empty)
        self.assertEqual(self.drv.call("list_directory_recursive", {"path": empty}), [])

    def test_partial_hash_file(self):
        mib = 1 << 20
        for size in [0, 1, mib - 1, mib, mib + mib // 2, 2 * mib, 2 * mib + 7]:
            data = bytes((i * 7 + size) % 251 for i in range(size))
            path = os.path.join(self.tmp, f"f{size}")
            with open(path, "wb") as f:
                f.write(data)
            expected = hashlib.sha256()
            expected.update(data[:mib])
            if size > mib:
                expected.update(data[size - mib:])
            expected.update(size.to_bytes(8, "little"))
            self.assertEqual(self.drv.call("partial_hash_file", {"path": path}), expected.hexdigest(), size)
        err = self.drv.call_err("partial_hash_file", {"path": os.path.join(self.tmp, "missing")})
        self.assertTrue(err.startswith("failed to open file: "), err)

    def test_check_disk_space(self):
        free = self.drv.call("check_disk_space", {"path": self.tmp})
        st = os.statvfs(self.tmp)
        self.assertAlmostEqual(free, st.f_bavail * st.f_frsize, delta=256 * (1 << 20))
        err = self.drv.call_err("check_disk_space", {"path": os.path.join(self.tmp, "missing")})
        self.assertTrue(err.startswith("statvfs failed: "), err)
        err = self.drv.call_err("check_disk_space", {"path": "ab\u0000c"})
        self.assertEqual(err, "invalid path: nul byte found in provided data at position: 2")


if __name__ == "__main__":
    unittest.main()
