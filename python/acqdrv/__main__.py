"""python -m acqdrv info|read: a look at a deliverable and its inputs from
the shell, through the acqdrv package."""

import argparse
import sys

import acqdrv


def _common():
    p = argparse.ArgumentParser(add_help=False)
    p.add_argument("--module", default="ACQDRV1", type=str.upper, choices=sorted(acqdrv.MODULES),
                   help="deliverable to load (default ACQDRV1, which drives COM1)")
    p.add_argument("--library", metavar="PATH", help="library file or folder (default: searched)")
    p.add_argument("--port", metavar="DEVICE", help="tty that the module's COM port maps to")
    return p


def _reading(read, channel):
    try:
        return read(channel)
    except acqdrv.NoReply:
        return "no reply"
    except acqdrv.BadReply:
        return "bad reply"


def cmd_info(drv, _args, out):
    out.write("title:     %s\n" % drv.title())
    out.write("detail:    %s\n" % drv.detail())
    out.write("module:    %s, COM%s\n" % (drv.module, drv.port_index))
    out.write("library:   %s\n" % drv.path)
    out.write("port map:  %s\n" % (drv.port or "(platform default)"))
    out.write("directory:\n")
    for row in drv.directory():
        out.write("  %-40s 0x%x\n" % (row.signature, row.address))


def cmd_read(drv, args, out):
    channels = args.channels or list(acqdrv.ANALOG_INPUTS)
    out.write("%-5s %-12s %12s %9s\n" % ("input", "name", "volts", "raw"))
    for ch in channels:
        name = drv.nead(ch)
        volts = _reading(drv.ead, ch)
        raw = _reading(drv.ea, ch)
        volts_text = "%.6f" % volts if isinstance(volts, float) else volts
        out.write("%-5d %-12s %12s %9s\n" % (ch, name, volts_text, raw))
    if args.binary:
        states = ["%d:%s" % (n, _reading(drv.eb, n)) for n in acqdrv.BINARY_CHANNELS]
        out.write("binary inputs: %s\n" % " ".join(states))


def main(argv=None, out=sys.stdout):
    common = _common()
    parser = argparse.ArgumentParser(prog="python -m acqdrv", description="Look at an Orphy GTS driver library (ACQDRV1, ACQDRV2) and read its inputs.")
    sub = parser.add_subparsers(dest="command", required=True)
    sub.add_parser("info", parents=[common], help="title, description, directory, port")
    read = sub.add_parser("read", parents=[common], help="analog inputs in volts and counts")
    read.add_argument("channels", nargs="*", type=int, metavar="CHANNEL", help="analog inputs 0-7 (default all)")
    read.add_argument("--binary", action="store_true", help="also read the six binary inputs")
    args = parser.parse_args(argv)

    bad = [c for c in getattr(args, "channels", []) or [] if c not in acqdrv.ANALOG_INPUTS]
    if bad:
        parser.error("analog inputs are 0 to 7, not %s" % ", ".join(map(str, bad)))
    try:
        drv = acqdrv.load(args.module, path=args.library, port=args.port)
    except acqdrv.LoadError as e:
        sys.stderr.write("acqdrv: %s\n" % e)
        return 1
    {"info": cmd_info, "read": cmd_read}[args.command](drv, args, out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
