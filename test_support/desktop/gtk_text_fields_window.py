#!/usr/bin/python3
"""A GTK window with a plain text field, focused, and a password field below
it: text_fields_window's counterpart for tests that insert text into a GTK
application.

  gtk_text_fields_window.py [--echo]

--echo prints the plain field's text as a line "plain: <text>" at start and
after each change, "active" once the window has the focus and "inactive" once
it lost it.
"""
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402


def main():
    echo = "--echo" in sys.argv[1:]
    GLib.set_prgname("text-fields")
    GLib.set_application_name("Text Fields")
    window = Gtk.Window(title="Text Fields")
    box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
    plain = Gtk.Entry()
    plain.get_accessible().set_name("plain")
    password = Gtk.Entry()
    password.set_visibility(False)
    password.get_accessible().set_name("password")
    box.pack_start(plain, False, False, 0)
    box.pack_start(password, False, False, 0)
    window.add(box)
    window.set_default_size(640, 480)
    window.connect("destroy", Gtk.main_quit)

    def say(line):
        print(line, flush=True)

    if echo:
        say("plain: " + plain.get_text())
        plain.connect("changed", lambda field: say("plain: " + field.get_text()))
        window.connect("notify::is-active", lambda shown, _: say("active" if shown.is_active() else "inactive"))
    window.show_all()
    plain.grab_focus()
    Gtk.main()


if __name__ == "__main__":
    main()
