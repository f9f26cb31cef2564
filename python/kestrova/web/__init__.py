# SPDX-License-Identifier: MIT
"""The pages in the browser: the HTTP layer the live page and the class view
share (httpserve), a run's state as they show it (livestate), and the live
page's server beside the logger (serve)."""
