# SPDX-License-Identifier: MIT
"""The links of the README and its chapters in the source tree: every relative
link names a file of the tree, and every #anchor a heading of the text it
points into."""

import glob
import os
import unittest

import installtest as it


def texts():
    """The Markdown texts of the front door and its chapters, relative to the
    source tree."""
    found = ["README.md"] + sorted(
        os.path.relpath(path, it.args.source_dir)
        for path in glob.glob(os.path.join(it.args.source_dir, "doc", "*.md")))
    return found


def read(relative):
    with open(os.path.join(it.args.source_dir, relative), encoding="utf-8") as f:
        return f.read()


class DocumentationLinks(unittest.TestCase):
    def test_the_readme_names_every_chapter(self):
        linked = {os.path.normpath(path) for path in it.markdown_link_targets(read("README.md"))}
        for chapter in texts()[1:]:
            self.assertIn(chapter, linked)

    def test_every_relative_link_resolves(self):
        source_dir = os.path.abspath(it.args.source_dir)
        for text in texts():
            directory = os.path.dirname(os.path.join(source_dir, text))
            for path, anchor in it.markdown_links(read(text)):
                with self.subTest(text=text, link=path + ("#" + anchor if anchor else "")):
                    target = os.path.normpath(os.path.join(directory, path)) if path else \
                        os.path.join(source_dir, text)
                    self.assertTrue(os.path.isfile(target), "no file %s" % target)
                    # Within the source tree, not beside it.
                    self.assertTrue(
                        target.startswith(source_dir + os.sep), target)
                    if anchor:
                        self.assertTrue(target.endswith(".md"), "an anchor into %s" % target)
                        with open(target, encoding="utf-8") as f:
                            self.assertIn(anchor, it.markdown_anchors(f.read()))


if __name__ == "__main__":
    it.main()
