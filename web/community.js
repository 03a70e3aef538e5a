// Community pages (sign-in, likes, comments, the Me page) plug into the shell
// here through its hooks: accountButton, renderMe, engagementButtons,
// recordView, commentsBody, recordInstall. None of them is defined yet, and
// the shell checks for each before calling it.
'use strict';
