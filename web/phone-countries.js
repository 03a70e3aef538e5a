// The calling codes of the sign-in dialog (PHONE_COUNTRIES) arrive with the
// community pages; until then the table is empty and nothing reads it.
'use strict';
