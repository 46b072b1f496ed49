// Greets and shows where the container writes its log.
function helloStart() {
  var status = document.getElementById("status");
  status.textContent = "Hello, world: the application started.";
}
