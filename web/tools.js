// Device and tools pages (renderDevice, renderTools, watchUsb, the batch
// panel) plug into the shell here. None is defined yet; the shell shows a
// short page with the settings link for their routes meanwhile.
'use strict';
