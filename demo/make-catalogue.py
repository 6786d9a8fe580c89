#!/usr/bin/env python3
"""Writes the demo file catalogue (catalogue.tsv beside this script).

A BBS file list of about 3000 entries over 30 file areas, in the column
format that qelmarn-mkdb --tsv reads: area, name, size, file date,
last-accessed date, uploader, downloads, flags, password, description.
Deterministic: its own small random generator, the same output everywhere.
Every character it writes exists in code page 437.
"""

import os
import sys

COUNT = 3000


class Rand:
    """A 64-bit linear congruential generator; the high bits are used."""

    def __init__(self, seed):
        self.s = (seed * 6364136223846793005 + 1442695040888963407) & (2**64 - 1)

    def below(self, n):
        self.s = (self.s * 6364136223846793005 + 1442695040888963407) & (2**64 - 1)
        return ((self.s >> 33) * n) >> 31

    def pick(self, seq):
        return seq[self.below(len(seq))]

    def chance(self, percent):
        return self.below(100) < percent


# area: (theme words for names, extensions, descriptions)
AREAS = {
    1: (["UTIL", "TOOLS", "DOSKIT", "SWEEP", "TREE", "FIND", "MOVE", "TOUCH"],
        ["ZIP", "ZIP", "ARJ", "EXE"],
        ["Small DOS utility that {v}", "Command-line tool: {v}", "Handy helper, {v}"]),
    2: (["PKARC", "LHARC", "UNPAK", "ZIPFIX", "ARCCVT", "SQUASH", "SHRINK"],
        ["ZIP", "EXE", "LZH", "ARC"],
        ["Archiver that {v}", "Archive converter, {v}", "Compression tool; {v}"]),
    3: (["DISKED", "UNDEL", "DEFRAG", "FMTPLUS", "CACHE", "SECTOR", "PARTED"],
        ["ZIP", "ARJ"],
        ["Disk tool: {v}", "Hard disk utility that {v}", "Floppy helper, {v}"]),
    4: (["QEDIT", "TEDIT", "WORDY", "NOTES", "VIEWTXT", "SPELL", "OUTLINE"],
        ["ZIP", "ZIP", "ARJ"],
        ["Text editor that {v}", "Word processor, {v}", "Outliner and notepad; {v}"]),
    5: (["ZAPPER", "ASTROID", "BLASTER", "GALAXY", "INVADE", "PINBALL", "BREAKOUT"],
        ["ZIP", "ZIP", "ARJ", "EXE"],
        ["Arcade game, {g}", "Shoot-em-up with {g}", "Fast action game; {g}"]),
    6: (["CASTLE", "DUNGEON", "QUEST", "MYSTERY", "ISLAND", "KINGDOM", "TEMPLE"],
        ["ZIP", "ARJ", "LZH"],
        ["Text adventure, {g}", "Role-playing game with {g}", "Graphic adventure; {g}"]),
    7: (["CHESS", "CHECKERS", "BACKGAM", "MAHJONG", "SOLITAIR", "GO", "REVERSI"],
        ["ZIP", "ZIP", "EXE"],
        ["Board game, {g}", "Card game with {g}", "Classic game; {g}"]),
    8: (["GIFVIEW", "PCXSHOW", "SLIDES", "PICVIEW", "TGA2GIF", "PALETTE"],
        ["ZIP", "ARJ"],
        ["Picture viewer that {v}", "Image converter, {v}", "Slide show program; {v}"]),
    9: (["SUNSET", "MOUNTAIN", "CASTLE", "FLOWERS", "PARIS", "SAILBOAT", "TIGER"],
        ["GIF", "GIF", "GIF", "PCX"],
        ["Picture: {p}", "640x480 picture of {p}", "Scanned photo: {p}"]),
    10: (["PLAYER", "SBMIX", "TRACKER", "VOCEDIT", "MIDIPLAY", "BEEPER"],
         ["ZIP", "ARJ"],
         ["Sound program that {v}", "Music player, {v}", "Sound card tool; {v}"]),
    11: (["BACH", "TECHNO", "SPACEJAM", "BLUES", "WALTZ", "FUNKY", "ORGAN"],
         ["MOD", "MOD", "ZIP"],
         ["Music module: {m}", "4-channel module, {m}", "Tracker song: {m}"]),
    12: (["TERMINAL", "XFERPRO", "ZMODEM", "FAXIT", "DIALER", "SCRIPT"],
         ["ZIP", "ZIP", "ARJ"],
         ["Terminal program that {v}", "File transfer protocol, {v}", "Modem tool; {v}"]),
    13: (["BBSKIT", "NODELIST", "MAILER", "TOSSER", "USEREDT", "LOGVIEW"],
         ["ZIP", "ARJ"],
         ["BBS utility that {v}", "Sysop tool, {v}", "Mail tosser; {v}"]),
    14: (["TRADEWAR", "LORDDOOR", "TRIVIA", "DOORKIT", "FISHING", "ONELINER"],
         ["ZIP"],
         ["BBS door game, {g}", "Door for callers with {g}", "Online game; {g}"]),
    15: (["PASCLIB", "TPUNITS", "WINDOWS", "BTREE", "MOUSEU", "STRINGS"],
         ["ZIP", "ARJ"],
         ["Pascal units that {v}", "Library for Pascal, {v}", "Source code; {v}"]),
    16: (["CLIB", "SNIPPETS", "MAKETOOL", "CURSES", "REGEXP", "DEBUGGER"],
         ["ZIP", "ZIP", "LZH"],
         ["C library that {v}", "C source code, {v}", "Programmer's tool; {v}"]),
    17: (["ASMLIB", "TSRKIT", "DISASM", "MACROS", "VGAASM", "BOOTSECT"],
         ["ZIP", "ARJ"],
         ["Assembler routines that {v}", "Assembler source, {v}", "Low-level tool; {v}"]),
    18: (["INVOICE", "LABELS", "CONTACTS", "PROJECT", "TIMECLK", "STOCK"],
         ["ZIP", "EXE"],
         ["Business program that {v}", "Small-office tool, {v}", "Database for firms; {v}"]),
    19: (["CHECKBK", "LOANCALC", "BUDGET", "TAXHELP", "PORTFOL", "HOMEFIN"],
         ["ZIP", "ZIP", "ARJ"],
         ["Finance program that {v}", "Home budget tool, {v}", "Money manager; {v}"]),
    20: (["MATHQUIZ", "SPELLIT", "TYPING", "GEOGRAPH", "VOCAB", "FLASHCRD"],
         ["ZIP", "EXE"],
         ["Learning program: {e}", "Quiz for children, {e}", "Teaching aid; {e}"]),
    21: (["PERIODIC", "CHEMLAB", "PHYSICS", "GRAPHER", "STATPAK", "UNITCONV"],
         ["ZIP", "ARJ"],
         ["Science program that {v}", "Lab helper, {v}", "Math and science tool; {v}"]),
    22: (["STARMAP", "PLANETS", "ECLIPSE", "MOONPHAS", "COMETS", "SKYGLOBE"],
         ["ZIP", "ZIP", "GIF"],
         ["Astronomy program that {v}", "Star charts, {v}", "Sky simulator; {v}"]),
    23: (["LOGBOOK", "MORSE", "QSLCARD", "ANTENNA", "PACKET", "CALLBOOK"],
         ["ZIP", "TXT"],
         ["Ham radio program that {v}", "Amateur radio tool, {v}", "Logbook; {v}"]),
    24: (["FONTPAK", "LASERUT", "BANNER", "ENVELOPE", "SOFTFONT", "PRNSETUP"],
         ["ZIP", "ARJ"],
         ["Printer utility that {v}", "Fonts for laser printers, {v}", "Printing tool; {v}"]),
    25: (["VSCAN", "VCLEAN", "VSHIELD", "BOOTCHK", "CRCCHECK", "SIGNATUR"],
         ["ZIP", "ZIP"],
         ["Virus scanner that {v}", "Virus protection, {v}", "Integrity checker; {v}"]),
    26: (["WINCLOCK", "ICONS", "WALLPAPR", "WINZIPR", "TASKBAR", "SCREENSV"],
         ["ZIP", "ZIP", "ARJ"],
         ["Windows 3.1 program that {v}", "Windows utility, {v}", "Screen saver; {v}"]),
    27: (["OS2TOOLS", "PMVIEW", "REXXLIB", "HPFSUTIL", "OS2TERM"],
         ["ZIP"],
         ["OS/2 program that {v}", "OS/2 utility, {v}", "REXX scripts; {v}"]),
    28: (["EZINE", "FAQ", "HUMOR", "HISTORY", "POETRY", "NEWSLTR", "TIPS"],
         ["TXT", "TXT", "ZIP"],
         ["Text file: {t}", "Electronic magazine, {t}", "Collected texts; {t}"]),
    29: (["BIBLE", "PSALMS", "VERSES", "SERMONS", "HYMNS", "CONCORD"],
         ["ZIP", "TXT"],
         ["Religious texts: {t}", "Study program, {t}", "Verse collection; {t}"]),
    30: (["RECIPES", "GARDEN", "FISHING", "KNITTING", "GENEALOG", "WINELIST"],
         ["ZIP", "TXT", "ARJ"],
         ["Hobby program: {h}", "Recipe database, {h}", "For the hobbyist; {h}"]),
}

VERBS = [
    "shows files by date", "works with EMS memory", "runs from a batch file",
    "supports long paths", "is fast and small", "needs a 286 or better",
    "has a mouse menu", "comes with source", "sorts and filters lists",
    "keeps a log", "checks CRCs", "handles networks", "is shareware",
    "shows colour menus", "has a new setup program", "fixes a bug of v1.0",
    "works on monochrome screens", "is freeware", "runs as a TSR",
    "has German help (für Anfänger)", "has French help (en français)",
    "has Spanish help (en español)", "has a naïve mode for beginners",
]
GAMES = [
    "32 levels", "VGA graphics", "Sound Blaster support", "two players",
    "high-score table", "EGA and VGA", "a level editor", "the registered levels",
    "a save feature", "joystick support", "256 colours", "an easy mode",
]
PICTURES = [
    "sunset over the sea", "snowy mountains", "the old castle", "spring flowers",
    "Paris at night", "a sailboat", "a tiger", "the Café de Flore",
    "Mañana beach", "a Zürich street", "the Fjord coast", "a hot-air balloon",
]
MUSIC = [
    "classical piece", "techno beat", "space music", "slow blues",
    "Viennese waltz", "funky bass", "church organ", "Señor Jazz",
]
EDU = [
    "ages 6 to 10", "adding and subtracting", "world capitals", "spelling bee",
    "French words (élève, école)", "Spanish words (niño, año)", "typing tutor",
    "multiplication tables", "German verbs (Übung)",
]
TEXTS = [
    "issue 12", "issue 7", "jokes and puns", "history of the PC",
    "short poems", "monthly newsletter", "hints and tips", "the modem FAQ",
    "a résumé guide", "café culture",
]
HOBBY = [
    "500 recipes", "vegetable garden planner", "fishing log",
    "knitting patterns", "family tree", "wine cellar list",
    "crème brûlée and more", "jalapeño recipes", "piñata party ideas",
]
FILL = {"v": VERBS, "g": GAMES, "p": PICTURES, "m": MUSIC, "e": EDU,
        "t": TEXTS, "h": HOBBY}

UPLOADERS = [
    "Sysop", "Sysop", "Sysop", "John Smith", "Mary Miller", "Peter Brown",
    "Susan Taylor", "Mike Johnson", "Linda Hall", "Tom Baker", "Dave Wilson",
    "Ruth Clark", "Karl Jensen", "Ingrid Larsen", "Jürgen Köhler",
    "François Lefèvre", "José Muñoz", "Åsa Ström", "Hélène Dubois",
    "Björn Öberg", "Zoë Carter", "Ramón Peña", "Günther Weiß", "Ana García",
    "Renée Côté", "Jörg Schäfer", "Angel Núñez", "Chloé Bélanger", "Kevin O'Brien",
    "Maria Novak", "Frank Moore", "Joan White", "Bill Harris", "Nancy Lewis",
    "Steve Young", "Carol King", "Gary Scott", "Helen Adams", "Larry Green",
    "Paul Nelson", "Sandra Hill", "Mark Evans", "Lisa Turner", "Brian Cooper",
]
PASSWORDS = ["MEMBERS", "SYSOP", "GOLD", "ELITE", "PRIVATE", "VIP"]

EXT_SIZES = {"ZIP": (8, 1600), "ARJ": (8, 1400), "LZH": (8, 900), "ARC": (8, 600),
             "EXE": (10, 500), "GIF": (20, 400), "PCX": (30, 300), "TXT": (2, 120),
             "MOD": (60, 700)}


def day_number(y, m, d):
    days = 0
    for yy in range(1900, y):
        days += 366 if (yy % 4 == 0 and yy % 100 != 0) or yy % 400 == 0 else 365
    mdays = [31, 29 if (y % 4 == 0 and y % 100 != 0) or y % 400 == 0 else 28,
             31, 30, 31, 30, 31, 31, 30, 31, 30, 31]
    return days + sum(mdays[:m - 1]) + d - 1


def date_text(n):
    y = 1900
    while True:
        ylen = 366 if (y % 4 == 0 and y % 100 != 0) or y % 400 == 0 else 365
        if n < ylen:
            break
        n -= ylen
        y += 1
    mdays = [31, 29 if ylen == 366 else 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31]
    m = 0
    while n >= mdays[m]:
        n -= mdays[m]
        m += 1
    return "%02d/%02d/%04d" % (m + 1, n + 1, y)


def main():
    out_path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "catalogue.tsv")
    r = Rand(1993)
    first_day = day_number(1988, 1, 1)
    last_day = day_number(1996, 12, 31)
    end_access = day_number(1997, 3, 31)
    used = set()
    rows = []
    # Areas differ in size: some hold many files, some few.
    weights = [(a, 1 + (a * 7) % 5 + (4 if a in (1, 5, 9, 12, 28) else 0)) for a in AREAS]
    total_weight = sum(w for _, w in weights)
    for _ in range(COUNT):
        x = r.below(total_weight)
        for area, w in weights:
            if x < w:
                break
            x -= w
        stems, exts, descs = AREAS[area]
        ext = r.pick(exts)
        for _attempt in range(50):
            stem = r.pick(stems)
            if r.chance(70):
                stem = stem[:6] + str(r.below(10)) + (str(r.below(10)) if r.chance(50) else "")
            stem = stem[:8]
            name = stem + "." + ext
            # Now and then the same file lies in two areas.
            if (area, name) not in used and (name not in {n for _, n in used} or r.chance(3)):
                break
        used.add((area, name))
        lo, hi = EXT_SIZES[ext]
        size = (lo + r.below(hi - lo)) * 1024 + r.below(1024)
        if r.chance(1):
            fdate = ""  # a few entries lost their date
            fday = first_day
        else:
            fday = first_day + r.below(last_day - first_day + 1)
            fdate = date_text(fday)
        downloads = 0 if r.chance(12) else (r.below(60) * r.below(60)) // 10 + r.below(5)
        if downloads == 0:
            adate = ""
        else:
            adate = date_text(fday + r.below(end_access - fday + 1))
        uploader = r.pick(UPLOADERS)
        flags = 0
        password = ""
        if r.chance(4):
            flags |= 8
            password = r.pick(PASSWORDS)
        if area in (9, 11) and r.chance(30):
            flags |= 32
        elif r.chance(2):
            flags |= 64
        desc = r.pick(descs)
        for key, words in FILL.items():
            desc = desc.replace("{" + key + "}", r.pick(words))
        desc = desc[:62]
        uploader = uploader[:25]
        rows.append("\t".join([str(area), name, str(size), fdate, adate, uploader,
                               str(downloads), str(flags), password, desc]))
    with open(out_path, "w", encoding="utf-8", newline="\n") as f:
        f.write("# Demo file catalogue for qelmarn-mkdb --tsv (made by make-catalogue.py)\n")
        f.write("# area\tname\tsize\tfile date\tlast accessed\tuploader\tdownloads"
                "\tflags\tpassword\tdescription\n")
        for row in rows:
            f.write(row + "\n")
    print("%d entries written to %s" % (len(rows), out_path), file=sys.stderr)


if __name__ == "__main__":
    main()
