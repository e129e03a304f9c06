"""The ochre module as a script that prepares disks uses it."""

import errno
import os
import struct
import tempfile
import unittest

import ochre


def setlinks(path, ino, links):
    """Sets the stored link count of inode ino (big-endian, at byte 6 of its block)."""
    with open(path, "r+b") as f:
        f.seek(ino * 512 + 6)
        f.write(struct.pack(">H", links))


class VolumeTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.img = os.path.join(self.tmp.name, "vol.img")
        self.data = bytes((i * 7 + i // 512) % 256 for i in range(20000))
        with ochre.format(self.img, 256, "test") as vol:
            vol.mkdir("docs")
            vol.write("docs/a.txt", self.data)

    def tearDown(self):
        self.tmp.cleanup()

    def test_round_trip(self):
        with ochre.open(self.img, "w") as vol:
            self.assertEqual(vol.listdir(""), ["docs"])
            self.assertEqual(vol.listdir("docs"), ["a.txt"])
            self.assertEqual(vol.read("docs/a.txt"), self.data)
            st = vol.stat("docs/a.txt")
            self.assertEqual((st.type, st.links, st.size), ("file", 1, len(self.data)))
            self.assertEqual(vol.stat("docs").type, "dir")
            # write replaces the whole contents, a shorter one included.
            vol.write("docs/a.txt", b"short")
            vol.write("b.bin", b"")
            vol.rename("docs/a.txt", "moved.txt")
            vol.mkdir("docs/sub")
            vol.rmdir("docs/sub")
            vol.remove("b.bin")
            self.assertEqual(vol.statfs().label, "test")
        with ochre.open(self.img) as vol:
            self.assertEqual(sorted(vol.listdir("/")), ["docs", "moved.txt"])
            self.assertEqual(vol.read("moved.txt"), b"short")
            self.assertEqual(vol.listdir("docs"), [])
        self.assertEqual(ochre.check(self.img), 0)

    def test_errors_carry_errno_and_message(self):
        cases = [
            ("read", ("docs/missing",), errno.ENOENT, "missing"),
            ("mkdir", ("docs",), errno.EEXIST, "docs"),
            ("remove", ("docs",), errno.EISDIR, "docs"),
            ("rmdir", ("docs",), errno.ENOTEMPTY, "docs"),
            ("write", ("docs/" + "n" * 60, b"x"), errno.ENAMETOOLONG, ""),
            ("write", ("big", bytes(80000)), errno.EFBIG, ""),
            ("listdir", ("docs/a.txt",), errno.ENOTDIR, ""),
        ]
        with ochre.open(self.img, "w") as vol:
            for call, args, err, word in cases:
                with self.subTest(call=call, args=args[0]):
                    with self.assertRaises(OSError) as cm:
                        getattr(vol, call)(*args)
                    self.assertEqual(cm.exception.errno, err)
                    self.assertIn(word, cm.exception.strerror)
            self.assertNotIn("big", vol.listdir(""))
        with self.assertRaises(FileNotFoundError):
            ochre.open(os.path.join(self.tmp.name, "none.img"))

    def test_read_only_refuses_changes(self):
        with ochre.open(self.img, "r") as vol:
            for call, args in [("mkdir", ("new",)), ("write", ("docs/a.txt", b"x")),
                               ("remove", ("docs/a.txt",)), ("rename", ("docs", "d2"))]:
                with self.subTest(call=call):
                    with self.assertRaises(OSError) as cm:
                        getattr(vol, call)(*args)
                    self.assertEqual(cm.exception.errno, errno.EROFS)
            self.assertEqual(vol.read("docs/a.txt"), self.data)

    def test_damaged_volume(self):
        with ochre.open(self.img) as vol:
            ino = vol.lookup("docs/a.txt")
        setlinks(self.img, ino, 5)
        with self.assertRaises(OSError) as cm:
            ochre.open(self.img, "w")
        self.assertEqual(cm.exception.errno, errno.EUCLEAN)
        self.assertIn("fsck.ochre", cm.exception.strerror)
        with open(self.img, "rb") as f:
            before = f.read()
        self.assertEqual(ochre.check(self.img, dry_run=True), 1)
        with open(self.img, "rb") as f:
            self.assertEqual(f.read(), before)
        ochre.open(self.img, "w", force=True).close()
        self.assertEqual(ochre.check(self.img, dry_run=False), 1)
        self.assertEqual(ochre.check(self.img, dry_run=False), 0)
        with ochre.open(self.img, "w") as vol:
            self.assertEqual(vol.stat("docs/a.txt").links, 1)

    def test_check_stops_on_what_is_no_volume(self):
        junk = os.path.join(self.tmp.name, "junk.img")
        with open(junk, "wb") as f:
            f.write(b"\x01" * 4096)
        self.assertEqual(ochre.check(junk), 3)
        with self.assertRaises(OSError) as cm:
            ochre.open(junk)
        self.assertEqual(cm.exception.errno, errno.EINVAL)

    def test_closed_volume(self):
        vol = ochre.open(self.img)
        vol.close()
        vol.close()
        with self.assertRaises(ValueError):
            vol.listdir("")


if __name__ == "__main__":
    unittest.main(verbosity=1)
