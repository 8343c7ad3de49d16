"""src/shell/register-desktop-entry with executable paths that hold the
characters a desktop file or the script's own shell could take for syntax:
the Exec line, read back the way the Desktop Entry specification reads it,
names the executable exactly; where GLib can load the entry, launching it
through GLib runs that executable with the link as its argument."""
import os
import shutil
import subprocess
import tempfile
import time
import unittest

SOURCE = os.environ.get("OSTREL_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(SOURCE, "src", "shell", "register-desktop-entry")
ENTRY = "com.corvane.contractor.desktop"


def unescape_string(value):
    """The escapes of every string value in a desktop file."""
    out, i = [], 0
    while i < len(value):
        c = value[i]
        if c == "\\" and i + 1 < len(value):
            out.append({"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}.get(value[i + 1], "\\" + value[i + 1]))
            i += 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


def exec_arguments(value):
    """The Exec key's arguments: string escapes first, then the quoting rules
    (arguments split at blanks; inside double quotes a backslash takes the
    next of ", `, $ and \\ literally, and those four may not stand alone),
    then field codes: "%%" is a literal "%", any other "%X" the code <%X>."""
    text = unescape_string(value)
    args, current, in_arg, quoted, i = [], [], False, False, 0
    while i < len(text):
        c = text[i]
        if quoted:
            if c == "\\" and text[i + 1:i + 2] in ('"', "`", "$", "\\"):
                current.append(text[i + 1])
                i += 1
            elif c == '"':
                quoted = False
            elif c in "`$\\":
                raise ValueError(f"an unescaped {c} inside quotes in {value!r}")
            else:
                current.append(c)
        elif c == '"':
            quoted = in_arg = True
        elif c == " ":
            if in_arg:
                args.append("".join(current))
            current, in_arg = [], False
        else:
            current.append(c)
            in_arg = True
        i += 1
    if quoted:
        raise ValueError(f"an unterminated quote in {value!r}")
    if in_arg:
        args.append("".join(current))
    return [field_codes(a) for a in args]


def field_codes(arg):
    out, i = [], 0
    while i < len(arg):
        if arg[i] == "%":
            code = arg[i + 1:i + 2]
            out.append("%" if code == "%" else f"<%{code}>")
            i += 2
        else:
            out.append(arg[i])
            i += 1
    return "".join(out)


class RegisterDesktopEntryTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="ostrel-entry.")
        self.addCleanup(shutil.rmtree, self.root, True)

    def register(self, folder_name):
        """Registers an executable in a folder of that name under a private
        HOME; answers its path, the Exec value, the environment and the run."""
        home = tempfile.mkdtemp(dir=self.root)
        folder = os.path.join(home, folder_name)
        os.makedirs(folder)
        exe = os.path.join(folder, "corvane-ostrel")
        with open(exe, "w") as f:
            f.write('#!/bin/sh\nprintf "%s\\n" "$0" "$@" > "$HOME/started"\n')
        os.chmod(exe, 0o755)
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "share"),
                   XDG_CONFIG_HOME=os.path.join(home, "config"))
        run = subprocess.run([SCRIPT, exe], env=env, capture_output=True, text=True, timeout=60)
        with open(os.path.join(home, "share", "applications", ENTRY), encoding="utf-8") as f:
            lines = [line.rstrip("\n") for line in f]
        execs = [line[len("Exec="):] for line in lines if line.startswith("Exec=")]
        self.assertEqual(len(execs), 1, lines)
        return exe, execs[0], env, run

    def test_the_exec_line_names_the_executable_whatever_its_path_holds(self):
        cases = [
            # (folder name, whether GLib loads the entry: it refuses a
            # program path with "%", looking it up before expanding "%%")
            ("a & b", True),
            ('q"uote `tick` $HOME back\\slash', True),
            ("tab\tand\nnewline\n", True),
            ('all & of "them" $x 100% \\ done', False),
            ("100%u", False),
        ]
        link = "corvane-ostrel://pair?code=ABCD-1234"
        for folder_name, glib_loads in cases:
            with self.subTest(folder_name):
                exe, value, env, run = self.register(folder_name)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(exec_arguments(value), [exe, "<%u>"], value)
                self.assertTrue(os.path.exists(os.path.join(env["XDG_DATA_HOME"], "icons", "hicolor", "256x256",
                                                            "apps", "corvane-ostrel.png")))
                if not glib_loads or not shutil.which("gio"):
                    continue
                subprocess.run(["gio", "launch", os.path.join(env["XDG_DATA_HOME"], "applications", ENTRY), link],
                               env=env, check=True, timeout=30, capture_output=True)
                self.assertEqual(wait_for_file(os.path.join(env["HOME"], "started"), f"{exe}\n{link}\n"),
                                 f"{exe}\n{link}\n")


def wait_for_file(path, expected, timeout=10):
    """The file's text once it is `expected` (the launched program writes it
    by itself), else what it holds at the end of the wait."""
    deadline = time.monotonic() + timeout
    text = None
    while time.monotonic() < deadline:
        try:
            with open(path) as f:
                text = f.read()
        except OSError:
            pass
        if text == expected:
            break
        time.sleep(0.05)
    return text


if __name__ == "__main__":
    unittest.main()
