"""python -m acqdrv info|read: a look at a deliverable and its inputs from
the shell, through the acqdrv package. Exit status: 0 done, 1 the library or
the port cannot be used or a reading failed, 2 a bad command line."""

import argparse
import sys

import acqdrv


def _common():
    p = argparse.ArgumentParser(add_help=False)
    p.add_argument("--module", default="ACQDRV1", type=str.upper, choices=sorted(acqdrv.MODULES),
                   help="deliverable to load (default ACQDRV1, which drives COM1)")
    p.add_argument("--library", metavar="PATH", help="library file or folder (default: searched)")
    p.add_argument("--port", metavar="DEVICE",
                   help="tty that the module's COM port maps to, or rfc2217://HOST:PORT, socket://HOST:PORT")
    return p


class _Readings:
    """Readings, with the failed ones shown as words and counted."""

    def __init__(self):
        self.failed = 0

    def take(self, read, channel):
        try:
            return read(channel)
        except acqdrv.NoReply:
            self.failed += 1
            return "no reply"
        except acqdrv.BadReply:
            self.failed += 1
            return "bad reply"


def _port_line(module, port):
    index, variable = acqdrv.MODULES[module]
    device, source = acqdrv._port_device(index, variable, port)
    source = {"port=": "from --port"}.get(source, source)
    status = acqdrv.check_port(device)
    line = "COM%d -> %s (%s): %s" % (index, device, source, status.state)
    return line + ("\n           %s" % status.detail if status.detail else "")


def cmd_info(drv, args, out):
    out.write("title:     %s\n" % drv.title())
    out.write("detail:    %s\n" % drv.detail())
    out.write("module:    %s, COM%s\n" % (drv.module, drv.port_index))
    out.write("library:   %s (%s)\n" % (drv.path, drv.found))
    out.write("port map:  %s\n" % (drv.port or "(platform default)"))
    out.write("port:      %s\n" % args.port_line)
    out.write("directory:\n")
    for row in drv.directory():
        out.write("  %-40s 0x%x\n" % (row.signature, row.address))
    return 0


def cmd_read(drv, args, out):
    channels = args.channels or list(acqdrv.ANALOG_INPUTS)
    readings = _Readings()
    out.write("%-5s %-12s %12s %9s\n" % ("input", "name", "volts", "raw"))
    for ch in channels:
        name = drv.nead(ch)
        volts = readings.take(drv.ead, ch)
        raw = readings.take(drv.ea, ch)
        volts_text = "%.6f" % volts if isinstance(volts, float) else volts
        out.write("%-5d %-12s %12s %9s\n" % (ch, name, volts_text, raw))
    if args.binary:
        states = ["%d:%s" % (n, readings.take(drv.eb, n)) for n in acqdrv.BINARY_CHANNELS]
        out.write("binary inputs: %s\n" % " ".join(states))
    if readings.failed:
        sys.stderr.write("acqdrv: %d reading%s failed\n" % (readings.failed, "" if readings.failed == 1 else "s"))
        return 1
    return 0


def main(argv=None, out=sys.stdout):
    common = _common()
    parser = argparse.ArgumentParser(prog="python -m acqdrv", description="Look at an Orphy GTS driver library (ACQDRV1, ACQDRV2) and read its inputs.")
    sub = parser.add_subparsers(dest="command", required=True)
    sub.add_parser("info", parents=[common], help="title, description, library, port, directory")
    read = sub.add_parser("read", parents=[common], help="analog inputs in volts and counts")
    read.add_argument("channels", nargs="*", type=int, metavar="CHANNEL", help="analog inputs 0-7 (default all)")
    read.add_argument("--binary", action="store_true", help="also read the six binary inputs")
    args = parser.parse_args(argv)

    bad = [c for c in getattr(args, "channels", []) or [] if c not in acqdrv.ANALOG_INPUTS]
    if bad:
        parser.error("analog inputs are 0 to 7, not %s" % ", ".join(map(str, bad)))
    if args.port == "":
        parser.error("--port needs a device path, not an empty text")
    # before the load: once loaded, the library holds the port itself
    args.port_line = _port_line(args.module, args.port)
    try:
        # info touches neither the port nor the device: it only shows the port's state
        drv = acqdrv.load(args.module, path=args.library, port=args.port, check_port=args.command != "info")
    except acqdrv.LoadError as e:
        sys.stderr.write("acqdrv: %s\n" % e)
        return 1
    return {"info": cmd_info, "read": cmd_read}[args.command](drv, args, out)


if __name__ == "__main__":
    sys.exit(main())
