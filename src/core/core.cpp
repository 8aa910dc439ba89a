// Start-up failure slot, fatal exit, root folders, template refresh.
