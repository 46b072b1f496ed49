"""Writes an INI file with configparser and prints what it holds.

Usage: ini_writer.py PATH. Prints one line per section ("S<TAB>name") and one
per key ("K<TAB>section<TAB>key<TAB>value"), in the order configparser keeps.
"""
import configparser
import sys

parser = configparser.ConfigParser(interpolation=None)
parser.optionxform = str  # keep the keys' case
parser["Main Window"] = {"Left": "10", "Top": "20", "Title": "Hello, world"}
parser["paths"] = {"data": "C:\\data\\app", "query": "a=b&c=d", "Empty": ""}
parser["Zeta"] = {}
parser["log"] = {"level": "debug", "file name": "app.log"}
with open(sys.argv[1], "w", encoding="ascii") as f:
    parser.write(f)

for section in parser.sections():
    print("S\t" + section)
    for key, value in parser[section].items():
        print("K\t%s\t%s\t%s" % (section, key, value))
